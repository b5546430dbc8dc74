/*
 * Runs a fixed sequence of ten xHCI controller operations and, after each one, reads USBSTS and
 * the PORTSC registers of the two ports under test to build an observation line. The lines can
 * also be turned into text and parsed back into key/value tokens. RunRegisterSequence pairs each
 * operation with the name at the same index in RegisterSequenceSteps, calls Observe after it, and
 * hands the line to the caller's emit callback. Observe decodes each port register through
 * FieldsOf. FormatProbeLine writes space-separated key=value tokens so that ParseProbeLine can
 * split them back apart.
 */
#include "probe_steps.h"

#include <cstdio>
#include <sstream>

#include "hw/xhci_registers.h"

namespace nvl::probe {

using namespace nvl::xhci;  // NOLINT: the register names read as the controller's documentation

namespace {

// The role prefixes every key, so the USB 2.0 and SuperSpeed tokens stay distinct once parsed into
// one map.
void AppendPort(std::string& out, const char* role, const PortFields& p) {
  char text[96];
  std::snprintf(text, sizeof text, " %s.CCS=%u %s.PED=%u %s.PLS=%u %s.speed=%u %s.PP=%u", role,
                p.ccs, role, p.ped, role, p.pls, role, p.speed, role, p.pp);
  out += text;
}

}  // namespace

std::string FormatProbeLine(const ProbeLine& line) {
  std::string out = "step=" + line.step + " rc=" + std::to_string(line.rc) +
                    " HCH=" + std::to_string(line.hch) + " CNR=" + std::to_string(line.cnr);
  AppendPort(out, "usb2", line.usb2);
  AppendPort(out, "ss", line.ss);
  return out;
}

std::map<std::string, std::string> ParseProbeLine(const std::string& text) {
  std::map<std::string, std::string> tokens;
  std::istringstream in(text);
  for (std::string token; in >> token;) {
    const auto eq = token.find('=');
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". A repeated key
    // keeps its last value.
    if (eq != std::string::npos) tokens[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return tokens;
}

PortFields FieldsOf(uint32_t portsc) {
  return {(portsc & PORT_CONNECT) ? 1u : 0u, (portsc & PORT_PE) ? 1u : 0u, PortLinkState(portsc),
          PortSpeed(portsc), (portsc & PORT_POWER) ? 1u : 0u};
}

ProbeLine Observe(CXhci& xhci, XhciHost& x, const ProbePorts& ports, const std::string& step,
                  int rc) {
  auto read = [&](uint32_t offset) {
    uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};  // a failed read shows as a board gone
    xhci.ReadXhciRegs(x, offset, b, 4);
    // The bytes are assembled little-endian: {0x01,0x02,0x00,0x00} gives 0x0201. If the bytes stay
    // 0xFF, every flag decodes as 1.
    return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  };
  const uint32_t sts = read(USBSTS);
  ProbeLine line{step, rc, (sts & STS_HALT) ? 1u : 0u, (sts & STS_CNR) ? 1u : 0u, {}, {}};
  line.usb2 = FieldsOf(read(PORTSC(ports.usb2)));
  line.ss = FieldsOf(read(PORTSC(ports.ss)));
  return line;
}

const std::vector<std::string>& RegisterSequenceSteps() {
  static const std::vector<std::string> steps = {
      "halt",     "reset",           "slots",         "run",      "power-usb2",
      "power-ss", "port-reset-usb2", "warm-reset-ss", "snapshot", "halt-end"};
  return steps;
}

void RunRegisterSequence(CXhci& xhci, XhciHost& x, const ProbePorts& ports, int64_t port_wait_ms,
                         const std::function<void(const ProbeLine&)>& emit) {
  const auto& names = RegisterSequenceSteps();
  // The operations in the order of `names`; those without a result code give 0.
  const std::function<int()> ops[] = {
      [&] { return xhci.HaltHostController(x); },
      [&] { return xhci.ResetHostController(x); },
      [&] { return xhci.EnableDeviceSlots(x), 0; },
      [&] { return xhci.RunHostController(x), 0; },
      [&] { return xhci.PowerOnPort(x, ports.usb2, port_wait_ms); },
      [&] { return xhci.PowerOnPort(x, ports.ss, port_wait_ms); },
      [&] { return xhci.ResetPort(x, ports.usb2, port_wait_ms); },
      [&] { return xhci.WarmResetPort(x, ports.ss); },
      [&] { return xhci.SnapshotXhciRegs(x); },
      [&] { return xhci.HaltHostController(x); },
  };
  // The loop indexes ops by names.size(), so the step-name list must also hold exactly ten
  // entries.
  static_assert(std::size(ops) == 10);
  for (size_t i = 0; i < names.size(); ++i) {
    // A nonzero rc does not stop the sequence; every step still runs and is observed.
    const int rc = ops[i]();
    emit(Observe(xhci, x, ports, names[i], rc));
  }
}

}  // namespace nvl::probe
