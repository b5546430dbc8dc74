// Real boards on Linux: configuration space through sysfs
// (/sys/bus/pci/devices/<dddd:bb:dd.f>/config), controller memory through the same function's
// BAR0 file (resource0).  Needs root.  The devices sysfs lists are taken once when the transport
// opens, so a bus scan reads an absent location as all ones without a system call.
//
// A scan reads every function on the bus, host bridges included, so identity reads open config
// files read-only.  Only a location whose vendor and device IDs are a target controller's
// (hw/known_controllers.h) has its config file opened for writing and takes configuration writes
// and mailbox commands, and only a range inside such a controller's BAR0 window can be mapped.
// Everything else is refused here, below the IO library, so no caller can get past it.
//
// One tool per station: Open claims the station lock (platform/instance_lock.h) before it looks at
// any board, and Close gives it back, so a second tool on the same line PC refuses to start.
#pragma once

#include <array>
#include <bitset>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hw/transport.h"
#include "platform/instance_lock.h"

namespace nvl {

class LinuxTransport final : public ConfigTransport {
 public:
  static constexpr const char* kDefaultLockPath = "/run/lock/nvl7310-mptool.lock";

  // `sysfs_root` is the PCI devices folder and `lock_path` the station lock file.  Tests point
  // them at a folder of their own; `require_root` false lets such a test run unprivileged.
  explicit LinuxTransport(std::string sysfs_root = "/sys/bus/pci/devices",
                          std::string lock_path = kDefaultLockPath, bool require_root = true);
  ~LinuxTransport() override;

  // Fails, touching no board, while another process holds the station lock; `error` names it.
  bool Open(std::string& error) override;
  void Close() override;
  bool Simulated() const override { return false; }
  std::string Description() const override { return {}; }

  uint32_t ReadConfig32(PciLocation loc, uint32_t offset) override;
  uint8_t ReadConfig8(PciLocation loc, uint32_t offset) override;
  // False, with the config file untouched, at a location that is not a target controller.
  [[nodiscard]] bool WriteConfig8(PciLocation loc, uint32_t offset, uint8_t value) override;
  [[nodiscard]] bool WriteConfig32(PciLocation loc, uint32_t offset, uint32_t value) override;

  // Null unless [physical, physical + length) lies inside one target controller's BAR0 window.
  void* Map(uint64_t physical, uint32_t length) override;
  void Unmap(void* mapping, uint32_t length) override;
  int ReadByte(const void* address, uint8_t* out) override;
  int WriteByte(void* address, uint8_t value) override;

  // Number of locations found in sysfs at Open (domain 0 only).
  size_t DeviceCount() const { return present_.count(); }

 private:
  // All below run with mutex_ held.
  std::string DeviceFile(PciLocation loc, const char* name) const;
  // The config file of a listed location, opened read-only at first use; -1 for none.
  int ConfigFd(PciLocation loc);
  bool ReadConfig(PciLocation loc, uint32_t offset, void* out, size_t size);
  bool IsTarget(PciLocation loc);
  // The config file opened for writing, or -1: only a target controller's is.
  int WritableConfigFd(PciLocation loc);
  bool WriteConfig(PciLocation loc, uint32_t offset, const void* value, size_t size);
  // The physical base of the location's BAR0 when it decodes memory.
  bool Bar0Base(PciLocation loc, uint64_t* base);
  void* MapWindow(PciLocation loc, uint64_t offset, uint32_t length);

  std::string sysfs_root_;
  std::string lock_path_;
  bool require_root_;
  std::unique_ptr<InstanceLock> station_lock_;
  std::bitset<65536> present_;
  std::bitset<65536> writable_;            // config file opened for writing (targets only)
  std::array<int, 65536>* fds_ = nullptr;  // lazily opened config files, -1 when not yet open
  std::mutex mutex_;
  std::map<uint32_t, int> window_fds_;                  // resource0 files by location index
  std::map<void*, std::pair<void*, size_t>> mappings_;  // user pointer -> (page base, length)
  bool open_ = false;
};

}  // namespace nvl
