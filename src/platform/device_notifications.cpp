/*
 * A thread polls a udev netlink monitor filtered to whole usb devices. It reduces each event whose
 * PRODUCT property parses to its action, vendor and product, and passes that to the sink. An
 * eventfd is polled beside the monitor so Stop can wake the loop, join the thread and then release
 * the handles. Stop does nothing harmful before Start or a second time, since it checks joinable
 * and Release nulls each handle.
 */
#include "platform/device_notifications.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace nvl {

// Only the first two fields are read, and each must end in '/' and hold 1 to 4 hex digits. So
// "1a/2b/3" gives 0x1a and 0x2b, while "1a/2b" fails. The digit check comes before stoul, so stoul
// never throws, and four digits keep each value within 16 bits.
bool ParseUsbProduct(const std::string& text, uint16_t& vendor, uint16_t& product) {
  unsigned long parts[2] = {0, 0};
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    const size_t end = text.find('/', at);
    if (end == std::string::npos || end == at || end - at > 4) return false;
    for (size_t k = at; k < end; ++k)
      if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
    parts[i] = std::stoul(text.substr(at, end - at), nullptr, 16);
    at = end + 1;
  }
  vendor = static_cast<uint16_t>(parts[0]);
  product = static_cast<uint16_t>(parts[1]);
  return true;
}

namespace {

class UdevDeviceNotifier final : public DeviceNotifier {
 public:
  ~UdevDeviceNotifier() override { Stop(); }

  bool Start(std::function<void(const UsbDeviceEvent&)> sink, std::string& error) override {
    udev_ = udev_new();
    if (udev_ == nullptr) {
      error = "udev is not available";
      return false;
    }
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      error = "the udev monitor of the usb subsystem cannot be opened";
      // Release frees whatever Start acquired before failing.
      Release();
      return false;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      error = std::string("eventfd: ") + std::strerror(errno);
      Release();
      return false;
    }
    // The sink moves into the thread, which alone calls it.
    thread_ = std::thread([this, sink = std::move(sink)] { Loop(sink); });
    return true;
  }

  void Stop() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      // Writing 1 makes the eventfd readable and wakes the poll; the result is ignored.
      [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
      thread_.join();
    }
    Release();
  }

 private:
  void Loop(const std::function<void(const UsbDeviceEvent&)>& sink) {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // No timeout; an interrupted poll is retried, and any other error ends the thread and the
      // events.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor is checked first, so once Stop asks no further device is delivered.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      udev_device* dev = udev_monitor_receive_device(monitor_);
      if (dev == nullptr) continue;
      UsbDeviceEvent e;
      const char* action = udev_device_get_action(dev);
      if (action != nullptr && std::strcmp(action, "add") == 0)
        e.action = UsbDeviceEvent::Action::kAdd;
      // Any other action stays kOther and is still delivered when named.
      if (action != nullptr && std::strcmp(action, "remove") == 0)
        e.action = UsbDeviceEvent::Action::kRemove;
      // PRODUCT comes with the kernel's event, so a device that is gone still names itself.
      const char* product = udev_device_get_property_value(dev, "PRODUCT");
      const bool named = product != nullptr && ParseUsbProduct(product, e.vendor_id, e.product_id);
      // The device is released before the sink runs; the event holds plain values only.
      udev_device_unref(dev);
      if (named) sink(e);
    }
  }

  void Release() {
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_ != nullptr) udev_unref(udev_);
    udev_ = nullptr;
  }

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

// The notifier returned has not started; Start begins delivery.
std::unique_ptr<DeviceNotifier> MakeUdevDeviceNotifier() {
  return std::make_unique<UdevDeviceNotifier>();
}

}  // namespace nvl
