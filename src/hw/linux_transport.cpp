#include "hw/linux_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "hw/known_controllers.h"
#include "platform/diag_log.h"

namespace nvl {
namespace {

constexpr uint32_t kBar0 = 0x10;

// Writes `text` to a sysfs control file in one write, as the kernel takes it; false with the
// reason in `error`.
bool WriteControlFile(const std::filesystem::path& path, const std::string& text,
                      std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  const ssize_t written = write(fd, text.data(), text.size());
  const int reason = errno;
  close(fd);
  if (written == static_cast<ssize_t>(text.size())) return true;
  error = path.string() + ": " + (written < 0 ? std::strerror(reason) : "written only in part");
  return false;
}

std::string DriverName(const std::string& driver_folder) {
  return std::filesystem::path(driver_folder).filename().string();
}

}  // namespace

LinuxTransport::LinuxTransport(std::string sysfs_root, std::string lock_path, bool require_root,
                               std::vector<uint32_t> probe_targets)
    : sysfs_root_(std::move(sysfs_root)),
      lock_path_(std::move(lock_path)),
      require_root_(require_root),
      probe_targets_(std::move(probe_targets)) {}

LinuxTransport::~LinuxTransport() {
  Close();
}

bool LinuxTransport::Open(std::string& error) {
  std::lock_guard lock(mutex_);
  if (open_) return true;
  if (require_root_ && geteuid() != 0) {
    error = "access to PCI configuration space needs root rights";
    errno = EACCES;
    return false;
  }
  station_lock_ = InstanceLock::Acquire(lock_path_, error);  // errno stays the lock's reason
  if (!station_lock_) return false;
  DIR* dir = opendir(sysfs_root_.c_str());
  if (dir == nullptr) {
    error = "cannot read " + sysfs_root_ + ": " + std::strerror(errno);
    station_lock_.reset();
    return false;
  }
  present_.reset();
  while (dirent* e = readdir(dir)) {
    unsigned domain = 0, bus = 0, dev = 0, fn = 0;
    char tail = 0;
    if (std::sscanf(e->d_name, "%4x:%2x:%2x.%1x%c", &domain, &bus, &dev, &fn, &tail) == 4 &&
        domain == 0 && bus < 256 && dev < 32 && fn < 8) {
      present_.set(PciLocation{static_cast<uint8_t>(bus), static_cast<uint8_t>(dev),
                               static_cast<uint8_t>(fn)}
                       .Index());
    }
  }
  closedir(dir);
  fds_ = new std::array<int, 65536>;
  fds_->fill(-1);
  open_ = true;
  return true;
}

void LinuxTransport::Close() {
  std::lock_guard steps(driver_mutex_);
  GiveBackAll();  // while the station lock still keeps another tool off the boards
  std::lock_guard lock(mutex_);
  if (!open_) return;
  for (auto& [user, page] : mappings_)
    munmap(page.first, page.second);
  mappings_.clear();
  if (fds_ != nullptr) {
    for (int fd : *fds_) {
      if (fd >= 0) close(fd);
    }
    delete fds_;
    fds_ = nullptr;
  }
  for (auto& [index, fd] : window_fds_)
    close(fd);
  window_fds_.clear();
  writable_.reset();
  station_lock_.reset();
  open_ = false;
}

std::string LinuxTransport::DeviceName(PciLocation loc) {
  char name[16];
  std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", loc.bus, loc.device, loc.function);
  return name;
}

std::string LinuxTransport::DeviceFile(PciLocation loc, const char* name) const {
  return sysfs_root_ + "/" + DeviceName(loc) + "/" + name;
}

int LinuxTransport::ConfigFd(PciLocation loc) {
  const uint32_t index = loc.Index();
  if (!open_ || !present_.test(index)) return -1;
  int& fd = (*fds_)[index];
  if (fd < 0) fd = ::open(DeviceFile(loc, "config").c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

bool LinuxTransport::ReadConfig(PciLocation loc, uint32_t offset, void* out, size_t size) {
  const int fd = ConfigFd(loc);
  return fd >= 0 && pread(fd, out, size, offset) == static_cast<ssize_t>(size);
}

bool LinuxTransport::IsTarget(PciLocation loc) {
  uint32_t id = 0xFFFFFFFFu;
  if (!ReadConfig(loc, 0, &id, 4)) return false;
  return KnownControllerFamilyOfId(id) >= 0 ||
         std::find(probe_targets_.begin(), probe_targets_.end(), id) != probe_targets_.end();
}

int LinuxTransport::WritableConfigFd(PciLocation loc) {
  const uint32_t index = loc.Index();
  if (writable_.test(index)) return (*fds_)[index];
  if (!IsTarget(loc)) return -1;
  const int fd = ::open(DeviceFile(loc, "config").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  int& slot = (*fds_)[index];
  if (slot >= 0) close(slot);  // the read-only one the identity read opened
  slot = fd;
  writable_.set(index);
  return fd;
}

bool LinuxTransport::WriteConfig(PciLocation loc, uint32_t offset, const void* value, size_t size) {
  const int fd = WritableConfigFd(loc);
  return fd >= 0 && pwrite(fd, value, size, offset) == static_cast<ssize_t>(size);
}

uint32_t LinuxTransport::ReadConfig32(PciLocation loc, uint32_t offset) {
  std::lock_guard lock(mutex_);
  uint32_t v = 0xFFFFFFFFu;
  return ReadConfig(loc, offset, &v, 4) ? v : 0xFFFFFFFFu;
}

uint8_t LinuxTransport::ReadConfig8(PciLocation loc, uint32_t offset) {
  std::lock_guard lock(mutex_);
  uint8_t v = 0xFF;
  return ReadConfig(loc, offset, &v, 1) ? v : 0xFF;
}

bool LinuxTransport::WriteConfig8(PciLocation loc, uint32_t offset, uint8_t value) {
  std::lock_guard lock(mutex_);
  return WriteConfig(loc, offset, &value, 1);
}

bool LinuxTransport::WriteConfig32(PciLocation loc, uint32_t offset, uint32_t value) {
  std::lock_guard lock(mutex_);
  return WriteConfig(loc, offset, &value, 4);
}

bool LinuxTransport::Bar0Base(PciLocation loc, uint64_t* base) {
  uint32_t low = 0;
  if (!ReadConfig(loc, kBar0, &low, 4) || (low & 0x1u) != 0) return false;  // an I/O BAR
  *base = low & 0xFFFFFFF0u;
  if (((low >> 1) & 0x3u) == 0x2u) {  // 64-bit: the next BAR holds the upper half
    uint32_t high = 0;
    if (!ReadConfig(loc, kBar0 + 4, &high, 4)) return false;
    *base |= static_cast<uint64_t>(high) << 32;
  }
  return true;
}

void* LinuxTransport::Map(uint64_t physical, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (!open_ || length == 0) return nullptr;
  for (uint32_t index = 0; index < present_.size(); ++index) {
    const PciLocation loc = PciLocation::FromIndex(index);
    uint64_t base = 0;
    struct stat window {};
    if (!present_.test(index) || !IsTarget(loc) || !Bar0Base(loc, &base) || physical < base ||
        stat(DeviceFile(loc, "resource0").c_str(), &window) != 0) {
      continue;
    }
    // The window's length is the BAR's size, which sysfs gives as the file's size.
    if (physical - base + length <= static_cast<uint64_t>(window.st_size))
      return MapWindow(loc, physical - base, length);
  }
  return nullptr;
}

void* LinuxTransport::MapWindow(PciLocation loc, uint64_t offset, uint32_t length) {
  auto [it, added] = window_fds_.try_emplace(loc.Index(), -1);
  if (added) it->second = ::open(DeviceFile(loc, "resource0").c_str(), O_RDWR | O_CLOEXEC);
  if (it->second < 0) {
    window_fds_.erase(it);
    return nullptr;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = offset & ~(page - 1);
  const size_t span = static_cast<size_t>(offset - start + length);
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, it->second,
                 static_cast<off_t>(start));
  if (p == MAP_FAILED) return nullptr;
  void* user = static_cast<uint8_t*>(p) + (offset - start);
  mappings_[user] = {p, span};
  return user;
}

void LinuxTransport::Unmap(void* mapping, uint32_t /*length*/) {
  std::lock_guard lock(mutex_);
  const auto it = mappings_.find(mapping);
  if (it == mappings_.end()) return;
  munmap(it->second.first, it->second.second);
  mappings_.erase(it);
}

int LinuxTransport::ReadByte(const void* address, uint8_t* out) {
  *out = *static_cast<const volatile uint8_t*>(address);
  return 0;
}

int LinuxTransport::WriteByte(void* address, uint8_t value) {
  *static_cast<volatile uint8_t*>(address) = value;
  return 0;
}

// A mapping starts at its physical offset within a page, so the address's alignment is the
// bus address's: an unaligned one would be split into smaller accesses, and is refused.
int LinuxTransport::ReadDword(const void* address, uint32_t* out) {
  if (reinterpret_cast<uintptr_t>(address) % 4 != 0) return -1;
  *out = *static_cast<const volatile uint32_t*>(address);
  return 0;
}

int LinuxTransport::WriteDword(void* address, uint32_t value) {
  if (reinterpret_cast<uintptr_t>(address) % 4 != 0) return -1;
  *static_cast<volatile uint32_t*>(address) = value;
  return 0;
}

bool LinuxTransport::ReleaseFromDriver(PciLocation loc, std::string& message) {
  namespace fs = std::filesystem;
  std::lock_guard steps(driver_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!IsTarget(loc)) {
      message = "refused: not a target controller";
      return false;
    }
  }
  const fs::path link = DeviceFile(loc, "driver");
  std::error_code ec;
  if (fs::symlink_status(link, ec).type() == fs::file_type::not_found) return true;  // no driver
  // The link is relative to the device's own folder, and the kernel removes it on unbind.
  const fs::path folder = fs::canonical(link, ec);
  if (ec) {
    message = "cannot find the driver of " + link.string() + ": " + ec.message();
    return false;
  }
  std::string error;
  if (!WriteControlFile(folder / "unbind", DeviceName(loc), error)) {
    message = "cannot release from driver " + DriverName(folder) + ": " + error;
    return false;
  }
  released_[loc.Index()] = folder.string();
  message = "released from driver " + DriverName(folder);
  return true;
}

bool LinuxTransport::GiveBackToDriver(PciLocation loc, std::string& message) {
  std::lock_guard steps(driver_mutex_);
  const auto it = released_.find(loc.Index());
  if (it == released_.end()) return true;  // not released by us
  if (!BindBack(loc, it->second, message)) return false;
  released_.erase(it);
  return true;
}

bool LinuxTransport::BindBack(PciLocation loc, const std::string& driver_folder,
                              std::string& message) {
  std::string error;
  if (!WriteControlFile(std::filesystem::path(driver_folder) / "bind", DeviceName(loc), error)) {
    message = "cannot give back to driver " + DriverName(driver_folder) + " (" + error +
              "); the controller is left without a driver";
    return false;
  }
  message = "given back to driver " + DriverName(driver_folder);
  return true;
}

void LinuxTransport::GiveBackAll() {
  for (const auto& [index, driver_folder] : released_) {
    const PciLocation loc = PciLocation::FromIndex(index);
    std::string message;
    const bool ok = BindBack(loc, driver_folder, message);
    LogMessage(1, "\r\n%s:%d: %02X:%02X.%X still released at close: %s", "LinuxTransport::Close",
               __LINE__, loc.bus, loc.device, loc.function, message.c_str());
    // Nobody is left to report a failure to, and the station's USB ports are dead without it.
    if (!ok)
      std::fprintf(stderr, "nvlio: %02X:%02X.%X %s\n", loc.bus, loc.device, loc.function,
                   message.c_str());
  }
  released_.clear();  // a failure is reported; a transport opened again starts afresh
}

}  // namespace nvl
