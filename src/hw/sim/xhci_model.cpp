/*
 * Simulates an xHCI controller's register file for one board. Capability registers are written
 * once into a byte image, while USBCMD, USBSTS, CONFIG and each PORTSC are derived from state
 * fields and republished into the image. Every read or write first applies the all-ones and
 * all-zeros faults. Then Settle uses Clock::NowMs to bring in any timed transition that is due:
 * controller reset and readiness, link training, port resets, and the resets a bound driver issues
 * on USB2 ports. Writes are checked for misuse (byte access, reset while running, writes during
 * reset, PORTSC writes with several meanings), and each misuse is counted and passed to the report
 * callback. The plugged callback supplies a bitmask of root ports with a device in the USB tree.
 */
#include "hw/sim/xhci_model.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"
#include "platform/text.h"

namespace nvl::sim {

using namespace nvl::xhci;

namespace {

// What was plugged in at power-on is seen as if it had been there all along.
constexpr int64_t kLongAgo = std::numeric_limits<int64_t>::min() / 4;
// Value of staged_reg_ while no run of byte writes is being assembled into a PORTSC dword.
constexpr uint32_t kNoRegister = 0xFFFFFFFFu;
// Advertised in HCSPARAMS1 next to kXhciMaxSlots and the root port count.
constexpr uint32_t kMaxIntrs = 8;
constexpr uint32_t kRuntimeBase = 0x2000;   // past the port register sets
constexpr uint32_t kDoorbellBase = 0x3000;  // so is the doorbell array
// A mask with all four byte lanes set. Written uses it to tell a dword write from a byte write.
constexpr uint32_t kWholeDword = 0xFFFFFFFFu;

// Accepts only offsets exactly PORT_REGS_STRIDE apart, counting from PORT_REGS, within ports 1 to
// ROOT_PORTS. RootPortOf inverts that spacing and numbers ports from 1.
bool IsPortsc(uint32_t reg) {
  return reg >= PORTSC(1) && reg <= PORTSC(ROOT_PORTS) && (reg - PORT_REGS) % PORT_REGS_STRIDE == 0;
}

uint8_t RootPortOf(uint32_t portsc) {
  return static_cast<uint8_t>((portsc - PORT_REGS) / PORT_REGS_STRIDE + 1);
}

// Gives the names used in violation reports. Offsets with no name print as hexadecimal.
std::string RegisterName(uint32_t reg) {
  if (reg == USBCMD) return "USBCMD";
  if (reg == USBSTS) return "USBSTS";
  if (reg == CONFIG) return "CONFIG";
  if (IsPortsc(reg)) return Format("PORTSC %u", RootPortOf(reg));
  return Format("register 0x%04X", reg);
}

// What a write of the bits `mask` of `value` to `reg` wrote, for a violation's report.
std::string Written(uint32_t reg, uint32_t value, uint32_t mask) {
  // Callers pass either a single-lane mask or kWholeDword, so this loop always finds a lane. For
  // example, mask 0x00FF0000 gives lane 2 and reports (value >> 16) & 0xFF as byte +2.
  if (mask == kWholeDword) return Format("%s written 0x%08X", RegisterName(reg).c_str(), value);
  uint32_t lane = 0;
  while (((mask >> (8 * lane)) & 0xFF) == 0)
    ++lane;
  return Format("%s byte +%u written 0x%02X", RegisterName(reg).c_str(), lane,
                (value >> (8 * lane)) & 0xFF);
}

}  // namespace

const char* XhciViolationName(XhciViolation kind) {
  switch (kind) {
    case XhciViolation::kSubDword:
      return "sub-dword access";
    case XhciViolation::kResetWhileRunning:
      return "HCRST while running";
    case XhciViolation::kWriteWhileResetting:
      return "write while HCRST or CNR";
    case XhciViolation::kUnmeantPortsc:
      return "unmeant PORTSC write";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

XhciModel::XhciModel(const std::array<ConnectorDesc, kConnectors>& connectors,
                     const std::vector<XhciFault>& faults, std::function<uint8_t()> plugged,
                     ViolationReport report)
    : connectors_(connectors),
      faults_(faults),
      plugged_(std::move(plugged)),
      bound_since_(kLongAgo),
      last_settle_(kLongAgo),
      staged_reg_(kNoRegister),
      report_(std::move(report)) {
  // Fixes the capability registers for the model's lifetime, since Write drops every offset below
  // XHCI_OP_BASE.
  Put(CAPLENGTH, XHCI_OP_BASE | static_cast<uint32_t>(kXhciVersion) << HCIVERSION_SHIFT);
  Put(HCSPARAMS1, kXhciMaxSlots | kMaxIntrs << HCS_MAX_INTRS_SHIFT |
                      static_cast<uint32_t>(ROOT_PORTS) << HCS_MAX_PORTS_SHIFT);
  Put(HCCPARAMS1, HCC_PPC);
  Put(DBOFF, kDoorbellBase);
  Put(RTSOFF, kRuntimeBase);
  // The kNotReady fault starts the controller with CNR set and sets no ready time here.
  // ResetController also leaves ready_at_ unset under this fault.
  not_ready_ = Has(XhciFault::Effect::kNotReady);
  for (uint8_t n = 1; n <= ROOT_PORTS; ++n)
    ResetPortState(n, ports_[n - 1u], kLongAgo);
  Publish();
}

// A fault with port 0 applies to every port, and a query with root_port 0 matches any fault of
// that effect. For example, a kNoPower fault on port 2 is found by Has(kNoPower, 2) and
// Has(kNoPower, 0), but not by Has(kNoPower, 3).
bool XhciModel::Has(XhciFault::Effect effect, uint8_t root_port) const {
  return std::any_of(faults_.begin(), faults_.end(), [&](const XhciFault& f) {
    return f.effect == effect && (f.port == 0 || root_port == 0 || f.port == root_port);
  });
}

// These registers' bytes are produced by Publish from state. Other operational offsets are plain
// stored bytes.
bool XhciModel::Live(uint32_t reg) {
  return reg == USBCMD || reg == USBSTS || reg == CONFIG || IsPortsc(reg);
}

// Bit root_port-1 of `plugged` marks a device in the tree; for example, plugged 0b0101 means ports
// 1 and 3. On SuperSpeed ports, a connector with any link counts as present even with that bit
// clear.
bool XhciModel::Present(uint8_t root_port, uint8_t plugged) const {
  const bool in_tree = (plugged >> (root_port - 1u)) & 1u;
  if (!SuperSpeed(root_port)) return in_tree;
  return in_tree || connectors_[root_port - 1u].link != ConnectorLink::kNone;
}

// A device of the usb tree on a SuperSpeed port links at 5 Gb/s, unless the connector says more.
uint32_t XhciModel::LinkSpeed(uint8_t root_port) const {
  // Ports without SuperSpeed always report high speed. On SuperSpeed ports an explicit port_speed
  // overrides the link rate.
  if (!SuperSpeed(root_port)) return SPEED_ID_HIGH;
  const ConnectorDesc& c = connectors_[root_port - 1u];
  if (c.port_speed) return *c.port_speed;
  return c.link == ConnectorLink::k10G ? SPEED_ID_SUPER_PLUS : SPEED_ID_SUPER;
}

// Sums the counts of all four violation kinds.
uint64_t XhciModel::Violations() const {
  uint64_t n = 0;
  for (const uint64_t v : violations_)
    n += v;
  return n;
}

void XhciModel::Violation(XhciViolation kind, const std::string& what) {
  ++violations_[static_cast<size_t>(kind)];
  if (report_) report_(kind, what);
}

// A register file that does not answer (a board gone, or reading 0) counts nothing.
uint8_t XhciModel::Read8(uint32_t offset) {
  if (Has(XhciFault::Effect::kAllOnes)) return 0xFF;
  if (Has(XhciFault::Effect::kAllZeros)) return 0x00;
  ByteAccess(offset, false);
  if (offset % 4 == 0 && Live(offset)) Settle();
  return image_[offset];
}

void XhciModel::Write8(uint32_t offset, uint8_t value) {
  if (Has(XhciFault::Effect::kAllOnes) || Has(XhciFault::Effect::kAllZeros)) return;
  ByteAccess(offset, true);
  const uint32_t reg = offset & ~3u;
  // A run of byte writes is judged as one PORTSC dword only if it starts at +0.
  const uint32_t lane = offset % 4;
  // The bytes of one register written in order, from +0 on, make the dword a PORTSC write is
  // judged as.
  if (lane == 0) {
    staged_reg_ = reg;
    staged_ = 0;
    staged_lanes_ = 0;
    // Remembers PORTSC as it was before the first byte, so JudgePortsc compares the power bit
    // against that value and not against the effect of earlier lanes.
    if (IsPortsc(reg)) staged_read_ = Portsc(ports_[RootPortOf(reg) - 1u]);
  } else if (staged_reg_ != reg || staged_lanes_ != (1u << lane) - 1) {
    staged_reg_ = kNoRegister;
  }
  staged_ |= static_cast<uint32_t>(value) << (8 * lane);
  staged_lanes_ |= 1u << lane;
  // Each byte takes effect at once, with only its own lane in the mask, before the whole dword is
  // judged.
  Write(reg, static_cast<uint32_t>(value) << (8 * lane), 0xFFu << (8 * lane));
  if (lane == 3 && staged_reg_ == reg && IsPortsc(reg)) {
    staged_reg_ = kNoRegister;
    JudgePortsc(RootPortOf(reg), staged_, staged_read_);
  }
}

uint32_t XhciModel::Read32(uint32_t offset) {
  if (Has(XhciFault::Effect::kAllOnes)) return REG_GONE;
  if (Has(XhciFault::Effect::kAllZeros)) return 0;
  // A dword access ends any byte run, so a later byte access at +1 does not count as continuing
  // one.
  last_byte_.reset();
  if (Live(offset)) Settle();
  return Dword(offset);
}

void XhciModel::Write32(uint32_t offset, uint32_t value) {
  if (Has(XhciFault::Effect::kAllOnes) || Has(XhciFault::Effect::kAllZeros)) return;
  last_byte_.reset();
  staged_reg_ = kNoRegister;
  if (IsPortsc(offset)) {
    // Settling before judging makes the comparison value the port's current state. The judgment
    // happens before Write applies the value.
    Settle();
    const uint8_t n = RootPortOf(offset);
    JudgePortsc(n, value, Portsc(ports_[n - 1u]));
  }
  Write(offset, value, kWholeDword);
}

// A byte access continues a run when it is at lane 1 to 3, has the same direction, and is one
// address above the previous byte. Every other byte access is a violation, except reads of offsets
// 0 to 3. For example, writing +0, +1, +2, +3 reports once (at +0), and reading +1 right after
// writing +0 reports again.
void XhciModel::ByteAccess(uint32_t offset, bool write) {
  const bool continues = offset % 4 != 0 && last_byte_ && last_byte_->second == write &&
                         last_byte_->first + 1 == offset;
  last_byte_ = std::make_pair(offset, write);
  if (continues || (!write && offset < 4)) return;  // CAPLENGTH and HCIVERSION are bytes
  Violation(XhciViolation::kSubDword,
            Format("%s %s a byte at a time, from its byte at +%u",
                   RegisterName(offset & ~3u).c_str(), write ? "written" : "read", offset % 4));
}

void XhciModel::Write(uint32_t reg, uint32_t value, uint32_t mask) {
  if (reg < XHCI_OP_BASE) return;  // capability registers are read only
  const int64_t now = Settle();
  // A write during reset, or while CNR is set, is reported but still passed on, and WriteRegister
  // then decides what it does.
  if (hc_reset_ || (not_ready_ && reg != USBSTS)) {
    Violation(XhciViolation::kWriteWhileResetting,
              Written(reg, value, mask) + (hc_reset_ ? " while HCRST is 1" : " while CNR is 1"));
  }
  if (Live(reg)) {
    WriteRegister(reg, value, mask, now);
    Publish();
  } else if (reg < PORTSC(ROOT_PORTS + 1)) {  // the port sets above port 4 ignore writes
    Put(reg, (Dword(reg) & ~mask) | (value & mask));
  }
}

// Counts how many separate things a PORTSC value asks for. PP counts only when it differs from the
// value read before. For example, PR together with a change bit gives 2, which is a violation.
void XhciModel::JudgePortsc(uint8_t root_port, uint32_t value, uint32_t read) {
  int meanings = 0;
  for (const uint32_t action : {PORT_RESET, PORT_WR, PORT_LWS})
    meanings += (value & action) != 0;
  meanings += (value & PORT_POWER) != (read & PORT_POWER);
  meanings += (value & PORT_PE) != 0;
  meanings += (value & PORT_CHANGE_BITS) != 0;
  if (meanings <= 1) return;
  Violation(XhciViolation::kUnmeantPortsc,
            Format("PORTSC %u written 0x%08X after it read 0x%08X: more than one of PR, WPR, LWS, "
                   "a change of PP, PED and change bits",
                   root_port, value, read));
}

bool XhciModel::Gen2Link(uint8_t root_port) {
  // Bounded by kConnectors rather than ROOT_PORTS, because it indexes connectors_.
  if (root_port < 1 || root_port > kConnectors) return false;
  Settle();
  const Port& p = ports_[root_port - 1u];
  return p.enabled && p.link_state == LINK_U0 &&
         connectors_[root_port - 1u].link == ConnectorLink::k10G;
}

bool XhciModel::PortEnabled(uint8_t root_port) {
  if (root_port < 1 || root_port > ROOT_PORTS) return false;
  Settle();
  return ports_[root_port - 1u].enabled;
}

uint8_t XhciModel::EnumeratedRootPorts() {
  Settle();
  // Reports nothing while no driver is bound or the board is faulted away. Otherwise a bit is set
  // for each port that is powered, connected, enabled and in U0.
  if (!driver_bound_ || Has(XhciFault::Effect::kAllOnes) || Has(XhciFault::Effect::kAllZeros))
    return 0;
  uint8_t ports = 0;
  for (uint8_t n = 1; n <= ROOT_PORTS; ++n) {
    const Port& p = ports_[n - 1u];
    if (p.powered && p.connected && p.enabled && p.link_state == LINK_U0)
      ports = static_cast<uint8_t>(ports | 1u << (n - 1u));
  }
  return ports;
}

void XhciModel::SetDriverBound(bool bound) {
  const int64_t now = Settle();  // what happened before, happened under the old owner
  if (bound == driver_bound_) return;
  driver_bound_ = bound;
  if (!bound) return;
  // Clearing driver_reset and settling again lets DriverEnumerates start each USB2 port's reset,
  // backdated no earlier than this bind time.
  bound_since_ = now;
  for (Port& p : ports_)
    p.driver_reset = false;  // a driver that binds enumerates every port again
  Settle();
}

// Brings every delay that has run out into effect; returns the station time it used.
int64_t XhciModel::Settle() {
  const int64_t now = Clock::NowMs();
  if (hc_reset_ && reset_ends_ && now >= *reset_ends_) hc_reset_ = false;
  if (not_ready_ && ready_at_ && now >= *ready_at_) {
    not_ready_ = false;
    for (Port& p : ports_)
      p.sensing_since = *ready_at_;
  }
  if (!not_ready_) {  // the ports stand still until the controller is ready
    const uint8_t plugged = plugged_();
    for (uint8_t n = 1; n <= ROOT_PORTS; ++n)
      SettlePort(n, ports_[n - 1u], now, plugged);
  }
  // Recorded after the ports settle, so the next settle dates new connections no earlier than now.
  last_settle_ = now;
  Publish();
  return now;
}

void XhciModel::SettlePort(uint8_t root_port, Port& p, int64_t now, uint8_t plugged) {
  const bool present =
      Present(root_port, plugged) && !Has(XhciFault::Effect::kNoConnect, root_port);
  // When EndPortReset returns false, the link is still off after a hot reset and the port does
  // nothing more in this settle.
  if (p.in_reset && p.reset_ends && now >= *p.reset_ends && !EndPortReset(root_port, p, present))
    return;
  if (!p.powered || p.in_reset || p.link_off) return;
  if (present && !p.connected) {
    // Plugged in at some time since the last look (or since the port could see it).
    const int64_t seen = std::max(p.sensing_since, last_settle_);
    p.connected = true;
    p.connected_since = seen;
    p.changes |= PORT_CSC;
    p.link_state = LINK_POLLING;
    if (SuperSpeed(root_port) && !Has(XhciFault::Effect::kNoU0, root_port))
      p.trained_at = seen + kXhciLinkTrainMs;
  } else if (!present && p.connected) {
    Disconnect(p);
  }
  if (p.trained_at && now >= *p.trained_at) {
    p.trained_at.reset();
    EnableLink(root_port, p);
  }
  DriverEnumerates(root_port, p, now, present);
}

// A warm reset sets WRC and clears link_off. A hot reset leaves link_off set and returns false
// with the port still disabled.
bool XhciModel::EndPortReset(uint8_t root_port, Port& p, bool present) {
  p.in_reset = false;
  p.sensing_since = *p.reset_ends;
  p.reset_ends.reset();
  p.changes |= PORT_RC | (p.warm ? PORT_WRC : 0u);
  if (p.warm) p.link_off = false;
  p.warm = false;
  if (p.link_off) return false;  // a port reset does not bring a disabled link back
  if (present) {
    if (!p.connected) {
      p.changes |= PORT_CSC;
      p.connected_since = p.sensing_since;
    }
    p.connected = true;
    EnableLink(root_port, p);
  } else {
    Disconnect(p);
  }
  return true;
}

void XhciModel::DriverEnumerates(uint8_t root_port, Port& p, int64_t now, bool present) {
  // Only non-SuperSpeed ports are reset by the driver, and only once per connection or bind, since
  // Disconnect and SetDriverBound clear driver_reset.
  if (!driver_bound_ || SuperSpeed(root_port) || p.driver_reset || !p.powered || !p.connected ||
      p.enabled || p.in_reset || p.link_off)
    return;
  p.driver_reset = true;
  // The reset is backdated to whichever is later, the connection or the bind, so if enough time
  // has passed it ends within this same call.
  StartPortReset(root_port, p, false, std::max(p.connected_since, bound_since_));
  if (p.reset_ends && now >= *p.reset_ends) EndPortReset(root_port, p, present);
}

void XhciModel::EnableLink(uint8_t root_port, Port& p) {
  // The kNoU0 fault keeps the link in Polling with the port disabled.
  if (Has(XhciFault::Effect::kNoU0, root_port)) {
    p.enabled = false;
    p.link_state = LINK_POLLING;
    return;
  }
  p.enabled = true;
  p.link_state = LINK_U0;
  p.speed = LinkSpeed(root_port);
}

void XhciModel::Disconnect(Port& p, bool seen) {
  // CSC is set only when the port was connected and `seen` is true, which WritePortsc's power-off
  // path passes as false.
  if (p.connected && seen) p.changes |= PORT_CSC;
  p.connected = false;
  p.driver_reset = false;  // the next connection is enumerated again
  p.enabled = false;
  p.link_state = LINK_RX_DETECT;
  p.speed = 0;
  p.trained_at.reset();
}

// Reads four image bytes, lowest address first. Put below writes them in the same order.
uint32_t XhciModel::Dword(uint32_t offset) const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(image_[offset + i]) << (8 * i);
  return v;
}

void XhciModel::Put(uint32_t offset, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i)
    image_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void XhciModel::Publish() {
  // Overwrites the live registers' bytes from state on every call, so any byte stored in them
  // directly does not persist.
  Put(USBCMD, (run_ ? CMD_RUN : 0u) | (hc_reset_ ? CMD_RESET : 0u));
  Put(USBSTS, (halted_ ? STS_HALT : 0u) | (not_ready_ ? STS_CNR : 0u));
  Put(CONFIG, config_);
  for (uint8_t n = 1; n <= ROOT_PORTS; ++n)
    Put(PORTSC(n), Portsc(ports_[n - 1u]));
}

uint32_t XhciModel::Portsc(const Port& p) const {
  // Change bits, link state and speed come from fields. The remaining status bits are set one by
  // one from the port's flags.
  uint32_t v = p.changes | p.link_state << PORT_PLS_SHIFT | p.speed << PORT_SPEED_SHIFT;
  if (p.connected) v |= PORT_CONNECT;
  if (p.enabled) v |= PORT_PE;
  if (p.in_reset) v |= PORT_RESET;
  if (p.powered) v |= PORT_POWER;
  return v;
}

void XhciModel::WriteRegister(uint32_t reg, uint32_t value, uint32_t mask, int64_t now) {
  // While CNR is set, every write except an HCRST is dropped, and so is an HCRST while another
  // reset is still running.
  if (not_ready_) {
    // Until it is ready the controller takes nothing but a reset (when none is running).
    if (reg == USBCMD && (value & mask & CMD_RESET) && !hc_reset_) ResetController(now);
    return;
  }
  if (reg == USBCMD) {
    WriteUsbcmd(value, mask, now);
  } else if (reg == CONFIG) {
    // Only bits within CONFIG_MAX_SLOTS_EN_MASK are kept.
    config_ = ((config_ & ~mask) | (value & mask)) & CONFIG_MAX_SLOTS_EN_MASK;
  } else if (reg != USBSTS) {  // USBSTS: HCH and CNR are read only
    WritePortsc(RootPortOf(reg), value, mask, now);
  }
}

void XhciModel::WriteUsbcmd(uint32_t value, uint32_t mask, int64_t now) {
  // R/S for unwritten lanes comes from run_. For example, a write of byte +1 alone (mask 0xFF00)
  // leaves R/S as it was. HCRST takes priority over R/S.
  const uint32_t cmd = ((run_ ? CMD_RUN : 0u) & ~mask) | (value & mask);
  if (cmd & CMD_RESET) {
    // The reset is reported when HCH is 0 but still carried out.
    if (!halted_) {
      Violation(XhciViolation::kResetWhileRunning,
                Written(USBCMD, value, mask) + " while the controller runs (HCH 0)");
    }
    ResetController(now);
  } else if ((cmd & CMD_RUN) && !run_) {
    run_ = true;
    halted_ = false;  // HCH is 0 whenever R/S is 1
  } else if (!(cmd & CMD_RUN) && run_) {
    run_ = false;
    // Under the kNoHalt fault, clearing R/S leaves HCH at 0.
    if (!Has(XhciFault::Effect::kNoHalt)) halted_ = true;  // halts at once
  }
}

void XhciModel::ResetController(int64_t now) {
  hc_reset_ = true;
  not_ready_ = true;
  run_ = false;
  halted_ = true;
  config_ = 0;
  // With the hang fault, neither reset_ends_ nor ready_at_ is set, so HCRST and CNR stay at 1
  // until the model is rebuilt.
  const bool hangs = Has(XhciFault::Effect::kResetHangs);
  reset_ends_.reset();
  ready_at_.reset();
  if (!hangs) reset_ends_ = now + kXhciResetMs;
  if (!hangs && !Has(XhciFault::Effect::kNotReady)) ready_at_ = now + kXhciReadyMs;
  // Clears every operational byte, including the stored port-set bytes. The caller's Publish then
  // rewrites the live registers.
  std::fill(image_.begin() + XHCI_OP_BASE, image_.end(), 0);
  for (uint8_t n = 1; n <= ROOT_PORTS; ++n)
    ResetPortState(n, ports_[n - 1u], now);
}

void XhciModel::ResetPortState(uint8_t root_port, Port& p, int64_t sensing_since) {
  p = Port{};
  // A kNoPower fault leaves the port unpowered with its link Disabled.
  p.powered = !Has(XhciFault::Effect::kNoPower, root_port);
  p.link_state = p.powered ? LINK_RX_DETECT : LINK_DISABLED;
  p.sensing_since = sensing_since;
}

void XhciModel::WritePortsc(uint8_t root_port, uint32_t value, uint32_t mask, int64_t now) {
  Port& p = ports_[root_port - 1u];
  // The byte lanes not written leave their bits as they are: their write-1 bits unwritten.
  const uint32_t v = (value & mask) | (PortNeutral(Portsc(p)) & ~mask);
  // Change bits are write-1-to-clear: every change bit set in v is cleared.
  p.changes &= ~(v & PORT_CHANGE_BITS);
  // Writing 1 to PED disables an enabled port. On SuperSpeed ports it also drops the connection
  // and sets link_off, which only a warm reset clears.
  if ((v & PORT_PE) && p.enabled) {
    if (SuperSpeed(root_port)) {  // the link goes down until a warm reset
      Disconnect(p);
      p.link_off = true;
    }
    p.enabled = false;
    p.link_state = LINK_DISABLED;
    p.trained_at.reset();
  }
  // Clearing PP stops everything on the port, including a reset in progress. Nothing else in the
  // write takes effect.
  if (!(v & PORT_POWER)) {
    if (p.powered) {
      Disconnect(p, false);  // software took the power: no connect change
      p.powered = false;
      p.in_reset = false;
      p.warm = false;
      p.link_off = false;
      p.reset_ends.reset();
      p.link_state = LINK_DISABLED;
    }
    return;
  }
  if (!p.powered && !Has(XhciFault::Effect::kNoPower, root_port)) {
    p.powered = true;
    p.link_state = LINK_RX_DETECT;
    // A port that is powered back on starts detecting from now, so a device already plugged in
    // connects at this time.
    p.sensing_since = now;
  }
  if (!p.powered || p.in_reset) return;
  // WPR acts only on SuperSpeed ports. On other ports the write falls through to the PR check.
  if ((v & PORT_WR) && SuperSpeed(root_port)) {
    StartPortReset(root_port, p, true, now);
  } else if (v & PORT_RESET) {
    StartPortReset(root_port, p, false, now);
  }
}

void XhciModel::StartPortReset(uint8_t root_port, Port& p, bool warm, int64_t now) {
  p.in_reset = true;
  p.warm = warm;
  p.enabled = false;
  p.trained_at.reset();
  if (p.connected) p.link_state = LINK_POLLING;
  const bool hangs = Has(
      warm ? XhciFault::Effect::kWarmResetHangs : XhciFault::Effect::kPortResetHangs, root_port);
  // Warm resets use kXhciWarmResetMs, while hot resets use kXhciHotResetMs on SuperSpeed ports and
  // kXhciUsb2ResetMs on others.
  const int64_t takes = warm                    ? kXhciWarmResetMs
                        : SuperSpeed(root_port) ? kXhciHotResetMs
                                                : kXhciUsb2ResetMs;
  p.reset_ends.reset();
  // Under a hang fault, reset_ends stays empty and the port stays in reset until its power is
  // cleared.
  if (!hangs) p.reset_ends = now + takes;
}

}  // namespace nvl::sim
