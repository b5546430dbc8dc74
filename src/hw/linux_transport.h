// Real boards on Linux: configuration space through sysfs
// (/sys/bus/pci/devices/<dddd:bb:dd.f>/config), controller memory through the same function's
// BAR0 file (resource0).  Needs root.  The devices sysfs lists are taken once when the transport
// opens, so a bus scan reads an absent location as all ones without a system call.
//
// A scan reads every function on the bus, host bridges included, so identity reads open config
// files read-only.  Only a location whose vendor and device IDs are a target controller's
// (hw/known_controllers.h) has its config file opened for writing and takes configuration writes
// and mailbox commands, and only a range inside such a controller's BAR0 window can be mapped,
// for that controller only: a range in another board's window is refused, never served from the
// wrong BAR.  BAR0 is read whole when it is a 64-bit BAR.  Every byte and dword move is checked
// against the live mapping it falls in (an address outside every mapping, or a move running past
// a mapping's end, is refused and moves nothing), as the simulated station does.  Everything else
// is refused here, below the IO library, so no caller can get past it.
// The one exception is the register probe's (tools/nvl-xhci-probe): it names, on its own command
// line, the IDs of one emulated controller it may drive besides the family's; the production tool
// passes none, so the controllers it writes to are the family's alone.
//
// Register-level work takes a target controller from its kernel driver first (the driver's sysfs
// `unbind`) and gives it back afterwards (`bind`).  The kernel drops the device's `driver` link on
// unbind, so the transport remembers each driver it released a controller from, and Close gives
// back every controller still released, so a run that ends early does not leave the station
// without its USB stack.
//
// A tool that dies between unbind and bind (SIGKILL, a crash, power kept but process gone) cannot
// give back, and the kernel keeps no trace of the driver.  So each release is first recorded in
// the station's release file beside the lock (the lock's name with `.released`, e.g.
// /run/lock/nvl7310-mptool.released): one line `0000:bb:dd.f <driver>` per controller, the file
// replaced whole (written to a fresh temporary, fsync'd, renamed, folder fsync'd) before the
// unbind and again after each successful bind; it is removed when nothing is released.  Open,
// holding the lock and before any board is used, binds every recorded controller that has no
// driver now back to its recorded driver and drops entries whose controller has a driver again
// or is gone; each is logged.  A controller whose bind fails stays recorded (and released), so
// Close or the next start tries again.  The file is trusted only as far as it is ours and well
// formed: it must be a regular file owned by this user; a line must name a domain-0 function
// that is a target controller and a driver by a plain name, which is looked up in the drivers
// folder only.  Anything else is dropped and logged.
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
#include <vector>

#include "hw/transport.h"
#include "platform/instance_lock.h"

namespace nvl {

class LinuxTransport final : public ConfigTransport {
 public:
  static constexpr const char* kDefaultLockPath = "/run/lock/nvl7310-mptool.lock";

  // `sysfs_root` is the PCI devices folder and `lock_path` the station lock file.  Tests point
  // them at a folder of their own; `require_root` false lets such a test run unprivileged.
  // `drivers_root` is the PCI drivers folder (empty: `<sysfs_root>/../drivers`).
  // `probe_targets`: configuration dwords 0 (device ID << 16 | vendor ID) taken as target
  // controllers besides the family's; only the register probe passes any.
  explicit LinuxTransport(std::string sysfs_root = "/sys/bus/pci/devices",
                          std::string lock_path = kDefaultLockPath, bool require_root = true,
                          std::string drivers_root = "", std::vector<uint32_t> probe_targets = {});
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

  // Null unless `host` is a target controller and [physical, physical + length) lies inside its
  // BAR0 window.
  void* Map(PciLocation host, uint64_t physical, uint32_t length) override;
  void Unmap(void* mapping, uint32_t length) override;
  int ReadByte(const void* address, uint8_t* out) override;
  int WriteByte(void* address, uint8_t value) override;
  // One aligned volatile 32-bit load or store on the mapping; refused (-1) outside it.
  int ReadDword(const void* address, uint32_t* out) override;
  int WriteDword(void* address, uint32_t value) override;

  // Refused (false) at a location that is not a target controller.  A controller without a
  // driver is left alone (true, empty `message`).
  bool ReleaseFromDriver(PciLocation loc, std::string& message) override;
  // Binds a controller this transport released to the driver it was released from; true with an
  // empty `message` for any other location.  After a failed bind the controller stays remembered,
  // so a later give-back or Close tries again.
  bool GiveBackToDriver(PciLocation loc, std::string& message) override;

  // Number of locations found in sysfs at Open (domain 0 only).
  size_t DeviceCount() const { return present_.count(); }
  // The station's release file.
  const std::string& ReleaseFilePath() const { return release_file_; }

 private:
  // The sysfs name of the location, "dddd:bb:dd.f", and a file in its folder.
  static std::string DeviceName(PciLocation loc);
  std::string DeviceFile(PciLocation loc, const char* name) const;

  // All below run with mutex_ held.
  // The config file of a listed location, opened read-only at first use; -1 for none.
  int ConfigFd(PciLocation loc);
  bool ReadConfig(PciLocation loc, uint32_t offset, void* out, size_t size);
  bool IsTarget(PciLocation loc);
  // The config file opened for writing, or -1: only a target controller's is.
  int WritableConfigFd(PciLocation loc);
  bool WriteConfig(PciLocation loc, uint32_t offset, const void* value, size_t size);
  // The physical base of the location's BAR0 when it decodes memory.
  bool MemoryBase(PciLocation loc, uint64_t* base);
  void* MapWindow(PciLocation loc, uint64_t offset, uint32_t length);
  // The start of [address, address + size) when it lies inside one live mapping, else null.
  volatile uint8_t* Inside(const void* address, size_t size);

  // Below run with driver_mutex_ held.
  // Writes the location's name to `<driver_folder>/bind`; says in `message` what happened.
  static bool BindBack(PciLocation loc, const std::string& driver_folder, std::string& message);
  // Close: every controller still released goes back to its driver, each one logged (a failure
  // on stderr too, as no caller is left to report it), and all are forgotten; a failed one stays
  // in the release file for the next start.
  void GiveBackAll();
  // Open (with mutex_ held too): the release file's controllers left without a driver by an
  // earlier run are bound again.
  void BindBackRecorded();
  // Replaces the release file with released_ (removes it when empty); false with the reason in
  // `error`.
  bool RecordReleased(std::string& error);
  // Logs the failure of a release file update that nobody else reports.
  void RecordOrLog(const char* where);

  std::string sysfs_root_;
  std::string lock_path_;
  std::string drivers_root_;
  std::string release_file_;
  bool require_root_;
  std::vector<uint32_t> probe_targets_;
  std::unique_ptr<InstanceLock> station_lock_;
  std::bitset<65536> present_;
  std::bitset<65536> writable_;            // config file opened for writing (targets only)
  std::array<int, 65536>* fds_ = nullptr;  // lazily opened config files, -1 when not yet open
  std::mutex mutex_;
  std::map<uint32_t, int> window_fds_;  // resource0 files by location index
  struct Mapping {
    void* page = nullptr;  // the mmap'd span, from a page boundary
    size_t span = 0;
    uint32_t length = 0;  // what the caller asked for, from the user pointer
  };
  std::map<uintptr_t, Mapping> mappings_;  // by user pointer
  // Driver steps take driver_mutex_ (before mutex_ when both are held) and do their sysfs writes
  // outside mutex_: an unbind can take long, and other boards' config traffic goes on meanwhile.
  std::mutex driver_mutex_;
  std::map<uint32_t, std::string> released_;  // driver folder by location index, until bound back
  bool open_ = false;
};

}  // namespace nvl
