/*
 * Routes every exported IO call to one IoLibrary held for the whole process, and builds the
 * default library (the simulated station when NVLIO_STATION is set and non-empty, else the Linux
 * transport) on the first LoadNvlIODriver when none was installed. The owning pointer g_library is
 * only changed under g_install_mutex, while callers read the raw pointer g_current without the
 * lock; a release store paired with the acquire load makes a thread that sees the pointer also see
 * the built library. With no library, reads answer all ones, Map answers null, Unload and Unmap do
 * nothing, and every other call answers kIoErrNotLoaded.
 */
#include "hw/nvlio.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "hw/linux_transport.h"
#include "hw/sim/station.h"
#include "hw/transport.h"
#include "platform/clock.h"

namespace nvl {
namespace {

std::unique_ptr<IoLibrary> g_library;  // owned here, changed under g_install_mutex
std::mutex g_install_mutex;
// What the calls use: read without the lock from any thread (the close signal's among them).
std::atomic<IoLibrary*> g_current{nullptr};

// The acquire load pairs with the release stores in InstallIoLibrary and LoadNvlIODriver.
IoLibrary* Library() {
  return g_current.load(std::memory_order_acquire);
}

}  // namespace

std::unique_ptr<IoLibrary> MakeDefaultIoLibrary() {
  if (const char* station = std::getenv("NVLIO_STATION"); station != nullptr && *station != '\0') {
    return MakeMailboxIoLibrary(std::make_unique<sim::Station>(station));
  }
  return MakeMailboxIoLibrary(std::make_unique<LinuxTransport>());
}

void InstallIoLibrary(std::unique_ptr<IoLibrary> library) {
  std::lock_guard lock(g_install_mutex);
  // The new pointer is published before the move below destroys the old library, so a lock-free
  // reader is never handed the pointer of the library being destroyed.
  g_current.store(library.get(), std::memory_order_release);
  g_library = std::move(library);
}

IoLibrary* InstalledIoLibrary() {
  return Library();
}

}  // namespace nvl

using nvl::Library;

// The lock covers only the build; Load runs outside it on whichever library is installed.
int LoadNvlIODriver() {
  {
    std::lock_guard lock(nvl::g_install_mutex);
    if (!nvl::g_library) {
      nvl::g_library = nvl::MakeDefaultIoLibrary();
      nvl::g_current.store(nvl::g_library.get(), std::memory_order_release);
    }
  }
  const int ok = Library()->Load();
  // Only a nonzero Load result applies the environment's time scale, told whether the boards are
  // simulated.
  if (ok != 0) nvl::ApplyTimeScaleFromEnvironment(Library()->Simulated());
  return ok;
}

void UnloadNvlIODriver() {
  if (Library() != nullptr) Library()->Unload();
}

uint32_t PCI_Read_DWORD(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset) {
  // With no library, a read answers 0xFFFFFFFF, the same value as a read of an absent PCI
  // function.
  return Library() ? Library()->PciReadDword(bus, device, function, offset) : 0xFFFFFFFFu;
}

uint8_t PCI_Read_BYTE(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset) {
  return Library() ? Library()->PciReadByte(bus, device, function, offset) : 0xFF;
}

int PCI_Write_Byte(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset, uint8_t value) {
  return Library() ? Library()->PciWriteByte(bus, device, function, offset, value)
                   : kIoErrNotLoaded;
}

int PCI_Write_DWORD(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                    uint32_t value) {
  return Library() ? Library()->PciWriteDword(bus, device, function, offset, value)
                   : kIoErrNotLoaded;
}

int WriteCmdALL(uint8_t bus, uint8_t device, uint8_t function, uint8_t command, uint8_t space,
                uint32_t size, uint32_t address, uint32_t data_low, uint32_t data_high) {
  return Library() ? Library()->WriteCmdAll(bus, device, function, command, space, size, address,
                                            data_low, data_high)
                   : kIoErrNotLoaded;
}

int Wait_Write_Ready(uint8_t bus, uint8_t device, uint8_t function) {
  return Library() ? Library()->WaitWriteReady(bus, device, function) : kIoErrNotLoaded;
}

int Wait_Read_Ready(uint8_t bus, uint8_t device, uint8_t function) {
  return Library() ? Library()->WaitReadReady(bus, device, function) : kIoErrNotLoaded;
}

int ReadCMD(uint8_t bus, uint8_t device, uint8_t function, uint8_t* reply_record) {
  return Library() ? Library()->ReadCmd(bus, device, function, reply_record) : kIoErrNotLoaded;
}

void* MapNvlIO(uint8_t bus, uint8_t device, uint8_t function, uint64_t physical_address,
               uint32_t length) {
  return Library() ? Library()->Map(bus, device, function, physical_address, length) : nullptr;
}

void UnmapNvlIO(void* mapping, uint32_t length) {
  if (Library() != nullptr) Library()->Unmap(mapping, length);
}

int ReadMEM(void* address, uint32_t count, void* destination) {
  return Library() ? Library()->ReadMem(address, count, destination) : kIoErrNotLoaded;
}

int WriteMEM(void* address, uint32_t count, const void* source) {
  return Library() ? Library()->WriteMem(address, count, source) : kIoErrNotLoaded;
}

int ReadMEM_DWORD(void* address, uint32_t* value) {
  return Library() ? Library()->ReadMem32(address, value) : kIoErrNotLoaded;
}

int WriteMEM_DWORD(void* address, uint32_t value) {
  return Library() ? Library()->WriteMem32(address, value) : kIoErrNotLoaded;
}

namespace nvl {

int ReleaseControllerFromDriver(uint8_t bus, uint8_t device, uint8_t function) {
  return Library() ? Library()->ReleaseFromDriver(bus, device, function) : kIoErrNotLoaded;
}

int GiveControllerBackToDriver(uint8_t bus, uint8_t device, uint8_t function) {
  return Library() ? Library()->GiveBackToDriver(bus, device, function) : kIoErrNotLoaded;
}

}  // namespace nvl
