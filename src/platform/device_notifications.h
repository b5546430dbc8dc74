// Device notifications: USB devices that arrive or leave while the tool runs.  The window starts
// a port-status refresh when the station's test fixture device (2e4d:77b3) comes or goes.
//
// The real source is a udev monitor on the usb subsystem (whole devices, not interfaces); tests
// inject events through the same sink.  Events arrive on the notifier's own thread: whoever
// handles them passes them on to the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nvl {

struct UsbDeviceEvent {
  enum class Action { kAdd, kRemove, kOther };
  Action action = Action::kOther;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// The vendor and product of a kernel PRODUCT value, "2e4d/77b3/100" (hex, no leading zeros);
// false when the text is not one.
bool ParseUsbProduct(const std::string& text, uint16_t& vendor, uint16_t& product);

class DeviceNotifier {
 public:
  virtual ~DeviceNotifier() = default;
  // Starts delivering events to `sink` on a thread of the notifier's own.  False, with the reason
  // in `error`, when the source cannot be watched (the tool then runs without notifications).
  virtual bool Start(std::function<void(const UsbDeviceEvent&)> sink, std::string& error) = 0;
  // Stops and joins the thread; no event is delivered after it returns.
  virtual void Stop() = 0;
};

// The udev monitor of the usb subsystem.
std::unique_ptr<DeviceNotifier> MakeUdevDeviceNotifier();

}  // namespace nvl
