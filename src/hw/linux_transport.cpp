#include "hw/linux_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "hw/known_controllers.h"
#include "platform/diag_log.h"

namespace nvl {
namespace {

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

// "bb:dd.f", as the log names a controller.
std::string LogName(PciLocation loc) {
  char name[16];
  std::snprintf(name, sizeof name, "%02X:%02X.%X", loc.bus, loc.device, loc.function);
  return name;
}

// A driver's name as the kernel names its folder: nothing that could lead out of the drivers
// folder.
bool PlainDriverName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
         std::all_of(name.begin(), name.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '-' ||
                  ch == '.';
         });
}

// Makes a rename or removal in `path`'s folder survive a power loss.
void SyncFolder(const std::string& path) {
  const int fd =
      ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Replaces `path` with `text` whole or not at all: a fresh temporary beside it (created
// exclusively, so a link planted in a shared folder is never followed), fsync'd and renamed over
// it.  Empty `text` removes the file.  False with the reason in `error`.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& error) {
  if (text.empty()) {
    if (unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return true;
      error = path + ": " + std::strerror(errno);
      return false;
    }
    SyncFolder(path);
    return true;
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int reason = written ? 0 : (errno != 0 ? errno : EIO);
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(written ? errno : reason);
    unlink(temporary.c_str());
    return false;
  }
  SyncFolder(path);
  return true;
}

// The text of `path` when it is a regular file of this user (at most 64 KiB); empty when there
// is none, with the reason in `why` when there is one that is not trusted.
std::string ReadOwnFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) why = path + ": " + std::strerror(errno);
    return {};
  }
  struct stat info {};
  std::string text;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    why = path + ": not a regular file of this user, not trusted";
  } else {
    text.resize(64 * 1024);
    const ssize_t n = read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  return text;
}

// One line of the release file, "0000:bb:dd.f <driver>", in the exact form the transport writes.
bool ParseReleaseLine(const std::string& line, PciLocation* loc, std::string* driver) {
  unsigned domain = 0, bus = 0, dev = 0, fn = 0;
  int used = 0;
  if (line.size() < 14 || line[12] != ' ' ||
      std::sscanf(line.c_str(), "%4x:%2x:%2x.%1x%n", &domain, &bus, &dev, &fn, &used) != 4 ||
      used != 12 || domain != 0 || dev >= 32 || fn >= 8) {
    return false;
  }
  *loc = {static_cast<uint8_t>(bus), static_cast<uint8_t>(dev), static_cast<uint8_t>(fn)};
  *driver = line.substr(13);
  return PlainDriverName(*driver);
}

}  // namespace

LinuxTransport::LinuxTransport(std::string sysfs_root, std::string lock_path, bool require_root,
                               std::string drivers_root, std::vector<uint32_t> probe_targets)
    : sysfs_root_(std::move(sysfs_root)),
      lock_path_(std::move(lock_path)),
      drivers_root_(drivers_root.empty() ? sysfs_root_ + "/../drivers" : std::move(drivers_root)),
      release_file_(std::filesystem::path(lock_path_).replace_extension(".released").string()),
      require_root_(require_root),
      probe_targets_(std::move(probe_targets)) {}

LinuxTransport::~LinuxTransport() {
  Close();
}

bool LinuxTransport::Open(std::string& error) {
  std::lock_guard steps(driver_mutex_);
  std::lock_guard lock(mutex_);
  if (open_) return true;
  if (require_root_ && geteuid() != 0) {
    // A newcomer without boards meets this first: it names the simulated station too.
    error =
        "access to PCI configuration space needs root rights; without boards, run on a "
        "simulated station: NVLIO_STATION=<station file> (examples/station.json in the source "
        "tree, /usr/share/nvl7310-mptool/station.json installed; docs/station-file.md)";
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
  BindBackRecorded();
  return true;
}

void LinuxTransport::Close() {
  std::lock_guard steps(driver_mutex_);
  bool was_open = false;
  {
    std::lock_guard lock(mutex_);
    was_open = open_;
  }
  // While the station lock still keeps another tool off the boards and their release file.
  if (was_open) GiveBackAll();
  std::lock_guard lock(mutex_);
  if (!open_) return;
  for (auto& [user, m] : mappings_)
    munmap(m.page, m.span);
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

bool LinuxTransport::MemoryBase(PciLocation loc, uint64_t* base) {
  uint32_t low = 0, high = 0;
  if (!ReadConfig(loc, kBar0Offset, &low, 4) || (low & 0x1u) != 0) return false;  // an I/O BAR
  if (Bar0Is64Bit(low) && !ReadConfig(loc, kBar0Offset + 4, &high, 4)) return false;
  *base = Bar0Base(low, high);
  return true;
}

void* LinuxTransport::Map(PciLocation host, uint64_t physical, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (!open_ || length == 0 || !present_.test(host.Index()) || !IsTarget(host)) return nullptr;
  uint64_t base = 0;
  struct stat window {};
  if (!MemoryBase(host, &base) || physical < base ||
      stat(DeviceFile(host, "resource0").c_str(), &window) != 0) {
    return nullptr;
  }
  // The window's length is the BAR's size, which sysfs gives as the file's size.
  if (physical - base + length > static_cast<uint64_t>(window.st_size)) return nullptr;
  return MapWindow(host, physical - base, length);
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
  mappings_[reinterpret_cast<uintptr_t>(user)] = {p, span, length};
  return user;
}

void LinuxTransport::Unmap(void* mapping, uint32_t /*length*/) {
  std::lock_guard lock(mutex_);
  const auto it = mappings_.find(reinterpret_cast<uintptr_t>(mapping));
  if (it == mappings_.end()) return;
  munmap(it->second.page, it->second.span);
  mappings_.erase(it);
}

volatile uint8_t* LinuxTransport::Inside(const void* address, size_t size) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  auto it = mappings_.upper_bound(a);
  if (it == mappings_.begin()) return nullptr;
  --it;
  if (a - it->first + size > it->second.length) return nullptr;
  return reinterpret_cast<volatile uint8_t*>(a);
}

// The moves hold mutex_, so a mapping cannot be unmapped under one.
int LinuxTransport::ReadByte(const void* address, uint8_t* out) {
  std::lock_guard lock(mutex_);
  const volatile uint8_t* at = Inside(address, 1);
  if (at == nullptr) return -1;
  *out = *at;
  return 0;
}

int LinuxTransport::WriteByte(void* address, uint8_t value) {
  std::lock_guard lock(mutex_);
  volatile uint8_t* at = Inside(address, 1);
  if (at == nullptr) return -1;
  *at = value;
  return 0;
}

// A mapping starts at its physical offset within a page, so the address's alignment is the
// bus address's: an unaligned one would be split into smaller accesses, and is refused.
int LinuxTransport::ReadDword(const void* address, uint32_t* out) {
  std::lock_guard lock(mutex_);
  const volatile uint8_t* at = Inside(address, 4);
  if (at == nullptr || reinterpret_cast<uintptr_t>(at) % 4 != 0) return -1;
  *out = *reinterpret_cast<const volatile uint32_t*>(at);
  return 0;
}

int LinuxTransport::WriteDword(void* address, uint32_t value) {
  std::lock_guard lock(mutex_);
  volatile uint8_t* at = Inside(address, 4);
  if (at == nullptr || reinterpret_cast<uintptr_t>(at) % 4 != 0) return -1;
  *reinterpret_cast<volatile uint32_t*>(at) = value;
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
  // Recorded before the unbind: a tool that dies after it leaves the record for the next start.
  std::string error;
  released_[loc.Index()] = folder.string();
  if (!RecordReleased(error)) {
    released_.erase(loc.Index());
    message = "refused: cannot record the release (" + error + ")";
    return false;
  }
  if (!WriteControlFile(folder / "unbind", DeviceName(loc), error)) {
    released_.erase(loc.Index());
    RecordOrLog("ReleaseFromDriver");
    message = "cannot release from driver " + DriverName(folder) + ": " + error;
    return false;
  }
  message = "released from driver " + DriverName(folder);
  return true;
}

bool LinuxTransport::GiveBackToDriver(PciLocation loc, std::string& message) {
  std::lock_guard steps(driver_mutex_);
  const auto it = released_.find(loc.Index());
  if (it == released_.end()) return true;  // not released by us
  if (!BindBack(loc, it->second, message)) return false;
  released_.erase(it);
  RecordOrLog("GiveBackToDriver");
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
  for (auto it = released_.begin(); it != released_.end();) {
    const PciLocation loc = PciLocation::FromIndex(it->first);
    std::string message;
    const bool ok = BindBack(loc, it->second, message);
    LogMessage(1, "\r\n%s:%d: %s still released at close: %s", "LinuxTransport::Close", __LINE__,
               LogName(loc).c_str(), message.c_str());
    // Nobody is left to report a failure to, and the station's USB ports are dead without it.
    if (!ok) std::fprintf(stderr, "nvlio: %s %s\n", LogName(loc).c_str(), message.c_str());
    it = ok ? released_.erase(it) : std::next(it);
  }
  RecordOrLog("LinuxTransport::Close");  // a failed one stays recorded for the next start
  released_.clear();  // a failure is reported; a transport opened again starts afresh
}

void LinuxTransport::BindBackRecorded() {
  constexpr const char* kWhere = "LinuxTransport::Open";
  std::string why;
  std::istringstream lines(ReadOwnFile(release_file_, why));
  if (!why.empty()) LogMessage(1, "\r\n%s:%d: %s", kWhere, __LINE__, why.c_str());
  for (std::string line; std::getline(lines, line);) {
    PciLocation loc;
    std::string driver;
    if (!ParseReleaseLine(line, &loc, &driver)) {
      LogMessage(1, "\r\n%s:%d: %s: a line that is not a release, dropped", kWhere, __LINE__,
                 release_file_.c_str());
      continue;
    }
    const std::string name = LogName(loc);
    std::error_code ec;
    std::string message;
    if (!present_.test(loc.Index()) || !IsTarget(loc)) {
      message = "no target controller there now, dropped";
    } else if (std::filesystem::symlink_status(DeviceFile(loc, "driver"), ec).type() !=
               std::filesystem::file_type::not_found) {
      message = "it has a driver now, dropped";
    } else {
      const std::string folder = drivers_root_ + "/" + driver;
      if (!BindBack(loc, folder, message)) {
        released_[loc.Index()] = folder;  // Close, or the next start, tries again
        std::fprintf(stderr, "nvlio: %s %s\n", name.c_str(), message.c_str());
      }
    }
    LogMessage(1, "\r\n%s:%d: %s left released from driver %s by an earlier run: %s", kWhere,
               __LINE__, name.c_str(), driver.c_str(), message.c_str());
  }
  RecordOrLog(kWhere);
}

bool LinuxTransport::RecordReleased(std::string& error) {
  std::string text;
  for (const auto& [index, driver_folder] : released_)
    text += DeviceName(PciLocation::FromIndex(index)) + " " + DriverName(driver_folder) + "\n";
  return ReplaceFile(release_file_, text, error);
}

void LinuxTransport::RecordOrLog(const char* where) {
  if (std::string error; !RecordReleased(error))
    LogMessage(1, "\r\n%s:%d: cannot update the release file: %s", where, __LINE__, error.c_str());
}

}  // namespace nvl
