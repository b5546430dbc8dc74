// The register sequence of the probe (tools/nvl-xhci-probe): halt, reset, enable the device slots,
// run, power the USB 2.0 and the SuperSpeed port under test, reset the USB 2.0 port, warm-reset the
// SuperSpeed port, snapshot, halt.  Each step is the xHCI layer's own operation (hw/xhci.h) and is
// followed by one observation of the fields that decide a port test's verdict: HCH and CNR of
// USBSTS, and CCS, PED, PLS, Port Speed and PP of the two ports under test.  The same sequence runs
// on a real kernel's emulated controller and on the simulated station, so their lines can be
// compared step by step (docs/real-kernel.md).
//
// An observation line reads, one token each, "step=<name> rc=<n> HCH=<0|1> CNR=<0|1>" then
// "usb2.CCS= usb2.PED= usb2.PLS= usb2.speed= usb2.PP=" and the same for "ss.".  The ports go by
// role (the USB 2.0 port and the SuperSpeed port under test), not by number: the family numbers
// its SuperSpeed ports first, the emulated controller its USB 2.0 ports.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hw/xhci.h"

namespace nvl::probe {

struct PortFields {
  unsigned ccs = 0, ped = 0, pls = 0, speed = 0, pp = 0;
  friend bool operator==(const PortFields&, const PortFields&) = default;
};

struct ProbeLine {
  std::string step;
  int rc = 0;
  unsigned hch = 0, cnr = 0;
  PortFields usb2, ss;
};

// The line's text (see the header comment).
std::string FormatProbeLine(const ProbeLine& line);
// The tokens of a line as key -> value; a token without '=' is skipped.
std::map<std::string, std::string> ParseProbeLine(const std::string& text);

PortFields FieldsOf(uint32_t portsc);

// The controller under test as the xHCI layer sees it.
struct ProbePorts {
  uint8_t usb2 = 0;  // root port numbers, 1..4
  uint8_t ss = 0;
};

// Reads USBSTS and both ports' PORTSC and makes the line of `step`.
ProbeLine Observe(CXhci& xhci, XhciHost& x, const ProbePorts& ports, const std::string& step,
                  int rc);

// Runs the sequence, handing each step's line to `emit`.  `port_wait_ms` bounds each port wait.
void RunRegisterSequence(CXhci& xhci, XhciHost& x, const ProbePorts& ports, int64_t port_wait_ms,
                         const std::function<void(const ProbeLine&)>& emit);

// The names of the steps RunRegisterSequence emits, in order.
const std::vector<std::string>& RegisterSequenceSteps();

}  // namespace nvl::probe
