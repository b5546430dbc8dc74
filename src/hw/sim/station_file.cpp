// Reading a station file.  Every field is checked: a wrong type, an unknown field, an impossible
// board or two boards at one location refuse the whole file, so nothing is half loaded.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "hw/firmware_version.h"
#include "hw/sim/station.h"
#include "platform/text.h"

namespace nvl::sim {
namespace {

using Json = nlohmann::json;

// The one exception every check throws; ParseStation catches it and turns `what` into its error,
// so a single bad field anywhere ends the whole parse with nothing returned.
struct Refusal {
  std::string what;
};

// Prefixes the message with the path of the element, so where "boards[0].flash.size" and a
// complaint give "boards[0].flash.size: must be ..."; an empty `where` (the document itself)
// leaves the message alone.
[[noreturn]] void Refuse(const std::string& where, const std::string& what) {
  throw Refusal{where.empty() ? what : where + ": " + what};
}

// A number given as a JSON integer or as text ("0x1F", "31").
uint64_t Number(const Json& j, const std::string& where, uint64_t max) {
  uint64_t v = 0;
  // JSON integers are range-checked once at the end; the text form is checked digit by digit
  // instead and returns from inside its branch.
  if (j.is_number_unsigned()) {
    v = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    // A negative integer is refused before the cast, which would otherwise wrap it to a huge
    // unsigned value.
    if (j.get<int64_t>() < 0) Refuse(where, "must not be negative");
    v = static_cast<uint64_t>(j.get<int64_t>());
  } else if (j.is_string()) {
    const std::string s = j.get<std::string>();
    size_t pos = 0;
    int base = 10;
    // A "0x" prefix counts only when a digit follows it: "0x" alone stays base 10 and is refused
    // at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      pos = 2;
    }
    // This can only catch the empty string, since a recognised prefix guarantees at least one
    // character after it.
    if (pos >= s.size()) Refuse(where, "expected a number, found \"" + s + "\"");
    for (; pos < s.size(); ++pos) {
      const char c = s[pos];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      // In base 10 letters stay at -1, so "1F" is refused; no sign, space or suffix is accepted in
      // any base.
      if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) Refuse(where, "expected a number, found \"" + s + "\"");
      // Refuses before multiplying, so v * base + d never wraps: with max 0xFF, "0x100" has v = 16
      // after "0x10", and 16 > (255 - 0) / 16 = 15 stops it.
      if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
        Refuse(where, "number out of range (at most " + std::to_string(max) + ")");
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // The text branch ends here; the check below is for JSON integers.
    return v;
  } else {
    Refuse(where, std::string("expected a number, found ") + j.type_name());
  }
  // Values below max pass, max itself included.
  if (v > max) Refuse(where, "number out of range (at most " + std::to_string(max) + ")");
  return v;
}

std::string Text(const Json& j, const std::string& where) {
  // A JSON number is not turned into text; quoted and unquoted values are told apart.
  if (!j.is_string()) Refuse(where, std::string("expected a text, found ") + j.type_name());
  return j.get<std::string>();
}

// Hex bytes such as "30 00 1f" or "30001F".
std::vector<uint8_t> HexBytes(const Json& j, const std::string& where) {
  // Spaces may only stand between whole bytes: "30 0f" gives {0x30, 0x0F}, "3 00f" is refused at
  // the space. An empty text gives no bytes.
  const std::string s = Text(j, where);
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : s) {
    if (c == ' ') {
      if (high >= 0) Refuse(where, "odd number of hex digits in \"" + s + "\"");
      continue;
    }
    // A negative digit marks any character that is not a hex digit.
    const int d = nvl::HexDigit(c);
    if (d < 0) Refuse(where, "not a hex byte text: \"" + s + "\"");
    if (high < 0) {
      high = d;
    } else {
      // The first digit of each pair is the high nibble.
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) Refuse(where, "odd number of hex digits in \"" + s + "\"");
  return out;
}

// A 16-bit ID as its four hex digits ("1234", "abcd").
uint16_t HexId(const Json& j, const std::string& where) {
  const std::string s = Text(j, where);
  // Exactly four characters, so "0x12" passes the length test and is then refused at the 'x'.
  if (s.size() != 4) Refuse(where, "expected four hex digits, found \"" + s + "\"");
  uint16_t v = 0;
  for (char c : s) {
    const int d = nvl::HexDigit(c);
    if (d < 0) Refuse(where, "expected four hex digits, found \"" + s + "\"");
    // Four digits reach at most 0xFFFF, so the cast loses nothing.
    v = static_cast<uint16_t>(v * 16 + d);
  }
  return v;
}

// A firmware version in its display form, 010203_04_05_06.
std::array<uint8_t, 6> Version(const Json& j, const std::string& where) {
  const std::string s = Text(j, where);
  // Any text the version parser rejects is refused with the expected form.
  const auto v = ParseFirmwareVersionText(s);
  if (!v) Refuse(where, "expected a version like 010203_04_05_06, found \"" + s + "\"");
  return *v;
}

PciLocation Location(const Json& j, const std::string& where) {
  const std::string s = Text(j, where);
  unsigned bus = 0, dev = 0, fn = 0;
  char tail = 0;
  // The trailing %c only converts when characters follow the third number, which makes the count
  // 4: "0:1:0x" is refused while "0:1:0" gives exactly 3.
  if (std::sscanf(s.c_str(), "%u:%u:%u%c", &bus, &dev, &fn, &tail) != 3 || bus > 255 || dev > 31 ||
      fn > 7) {
    Refuse(where, "expected bus:device:function (0-255:0-31:0-7), found \"" + s + "\"");
  }
  return {static_cast<uint8_t>(bus), static_cast<uint8_t>(dev), static_cast<uint8_t>(fn)};
}

void OnlyKnownFields(const Json& obj, const std::string& where,
                     const std::set<std::string>& known) {
  // Also the object check for every caller, so a list or number where an object belongs is refused
  // here; each caller's set lists "comment" so files can annotate any object.
  if (!obj.is_object()) Refuse(where, std::string("expected an object, found ") + obj.type_name());
  for (const auto& [key, value] : obj.items()) {
    // An unknown key, such as a misspelt field, refuses the file rather than being ignored.
    if (!known.count(key)) Refuse(where, "unknown field \"" + key + "\"");
  }
}

FaultRule Fault(const Json& j, const std::string& where) {
  OnlyKnownFields(
      j, where,
      {"effect", "command", "space", "address", "after", "skip", "times", "code", "ms", "comment"});
  // Absent command, space and address stay empty, which the rule keeps apart from any given value.
  FaultRule f;
  // "effect" is the one field every fault needs.
  if (!j.contains("effect")) Refuse(where, "missing field \"effect\"");
  const std::string effect = Text(j["effect"], where + ".effect");
  if (effect == "error") {
    f.effect = FaultRule::Effect::kError;
  } else if (effect == "no_ready") {
    f.effect = FaultRule::Effect::kNoReady;
  } else if (effect == "delay") {
    f.effect = FaultRule::Effect::kDelay;
  } else if (effect == "busy_forever") {
    f.effect = FaultRule::Effect::kBusyForever;
  } else if (effect == "busy_lies") {
    f.effect = FaultRule::Effect::kBusyLies;
  } else {
    Refuse(where + ".effect",
           "expected \"error\", \"no_ready\", \"delay\", \"busy_forever\" or \"busy_lies\", "
           "found \"" +
               effect + "\"");
  }
  // "ms" must be present for a delay and absent for every other effect; both mismatches are
  // refused.
  const bool delay = f.effect == FaultRule::Effect::kDelay;
  if (delay != j.contains("ms"))
    Refuse(where, delay ? "a delay needs \"ms\"" : "\"ms\" belongs to a delay only");
  // Limited to 32 bits though the field is 64-bit, like after, skip and times below.
  if (delay) f.ms = Number(j["ms"], where + ".ms", UINT32_MAX);
  if (j.contains("command"))
    f.command = static_cast<uint8_t>(Number(j["command"], where + ".command", 0xFF));
  if (j.contains("space"))
    f.space = static_cast<uint8_t>(Number(j["space"], where + ".space", 0xFF));
  if (j.contains("address"))
    f.address = static_cast<uint32_t>(Number(j["address"], where + ".address", 0xFFFFFFFFu));
  if (j.contains("after")) f.after = Number(j["after"], where + ".after", UINT32_MAX);
  if (j.contains("skip")) f.skip = Number(j["skip"], where + ".skip", UINT32_MAX);
  if (j.contains("times")) f.times = Number(j["times"], where + ".times", UINT32_MAX);
  // A given code of 0 is refused; a kError without "code" keeps the default 1.
  if (j.contains("code")) {
    f.code = static_cast<uint16_t>(Number(j["code"], where + ".code", 0xFFFF));
    if (f.code == 0) Refuse(where + ".code", "an error number must not be 0");
  }
  return f;
}

// A busy time range [typical, maximum] in the unit of its field, as microseconds.
SpiBusyRange BusyRange(const Json& j, const std::string& where, uint32_t unit_us) {
  // Two numbers in the field's own unit, converted to microseconds.
  if (!j.is_array() || j.size() != 2) Refuse(where, "expected [typical, maximum]");
  // Caps each number so its product with the unit fits 32 bits: for milliseconds the limit is
  // 4294967, and 4294967 * 1000 = 4294967000 stays below UINT32_MAX.
  const uint64_t limit = UINT32_MAX / unit_us;
  const SpiBusyRange r{static_cast<uint32_t>(Number(j[0], where + "[0]", limit) * unit_us),
                       static_cast<uint32_t>(Number(j[1], where + "[1]", limit) * unit_us)};
  // Equal typical and maximum times are allowed.
  if (r.maximum_us < r.typical_us) Refuse(where, "the maximum is below the typical time");
  return r;
}

// The chip's busy times; a field not given keeps the part's row of hw/spi_busy_times.h.
void Busy(const Json& b, const std::string& where, FlashSpec& c) {
  OnlyKnownFields(b, where, {"erase_ms", "page_program_us", "status_write_ms", "seed", "comment"});
  // Starts from the chip's current busy times, so each range given replaces only its own row and
  // the rest keep their values.
  SpiBusyTimes t = c.BusyTimes();
  if (b.contains("erase_ms")) t.erase = BusyRange(b["erase_ms"], where + ".erase_ms", 1000);
  if (b.contains("page_program_us"))
    t.page_program = BusyRange(b["page_program_us"], where + ".page_program_us", 1);
  if (b.contains("status_write_ms"))
    t.status_write = BusyRange(b["status_write_ms"], where + ".status_write_ms", 1000);
  c.busy = t;
  // A seed is taken only when given; otherwise the FlashSpec's own value stands.
  if (b.contains("seed")) c.busy_seed = Number(b["seed"], where + ".seed", UINT32_MAX);
}

// The board's SPI flash chip.
void Flash(const Json& f, const std::string& where, BoardSpec& b) {
  OnlyKnownFields(f, where,
                  {"status", "comment", "id", "id_opcode", "id_arg", "size", "sector_size",
                   "stuck_bits", "read_mismatches", "busy"});
  // The power-on status register is stored in the BoardSpec, not in its FlashSpec.
  if (f.contains("status"))
    b.flash_status = static_cast<uint8_t>(Number(f["status"], where + ".status", 0xFF));
  FlashSpec& c = b.flash;
  if (f.contains("id")) {
    const std::vector<uint8_t> id = HexBytes(f["id"], where + ".id");
    // Exactly three ID bytes, written as hex text.
    if (id.size() != 3) Refuse(where + ".id", "expected three identification bytes");
    c.id = {id[0], id[1], id[2]};
  }
  if (f.contains("id_opcode"))
    c.id_opcode = static_cast<uint8_t>(Number(f["id_opcode"], where + ".id_opcode", 0xFF));
  if (f.contains("id_arg"))
    c.id_arg = static_cast<uint8_t>(Number(f["id_arg"], where + ".id_arg", 0xFF));
  // Read before "size" because the size check below divides by it.
  if (f.contains("sector_size")) {
    c.sector_size =
        static_cast<uint32_t>(Number(f["sector_size"], where + ".sector_size", kFlashMaxSize));
    // 0 and sizes not a multiple of 4096 are refused, so the division below never sees 0 from this
    // field.
    if (c.sector_size == 0 || c.sector_size % 4096 != 0)
      Refuse(where + ".sector_size", "must be a multiple of 4096 above 0");
  }
  if (f.contains("size")) {
    c.size = static_cast<uint32_t>(Number(f["size"], where + ".size", kFlashMaxSize));
  }
  // Runs even without "size": a new sector_size must still divide the default size, or the file is
  // refused.
  if (c.size == 0 || c.size % c.sector_size != 0)
    Refuse(where + ".size", "must be a whole number of sectors above 0");
  if (f.contains("stuck_bits")) {
    const Json& list = f["stuck_bits"];
    if (!list.is_array())
      Refuse(where + ".stuck_bits", std::string("expected a list, found ") + list.type_name());
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string w = where + ".stuck_bits[" + std::to_string(i) + "]";
      OnlyKnownFields(list[i], w, {"address", "mask", "comment"});
      if (!list[i].contains("address") || !list[i].contains("mask"))
        Refuse(w, "needs \"address\" and \"mask\"");
      StuckBits s;
      s.address = static_cast<uint32_t>(Number(list[i]["address"], w + ".address", 0xFFFFFFFFu));
      s.mask = static_cast<uint8_t>(Number(list[i]["mask"], w + ".mask", 0xFF));
      // Uses the final size, which is why size is read before the stuck bits.
      if (s.address >= c.size) Refuse(w + ".address", "past the end of the flash");
      c.stuck_bits.push_back(s);
    }
  }
  if (f.contains("read_mismatches"))
    c.read_mismatches = Number(f["read_mismatches"], where + ".read_mismatches", UINT32_MAX);
  // The busy block is read last within the flash object.
  if (f.contains("busy")) Busy(f["busy"], where + ".busy", c);
}

// The devices on the ports of one hub (the root hub at tier 0), sorted by port.
std::vector<UsbDeviceSpec> UsbPorts(const Json& list, const std::string& where, int tier) {
  // Recursive: tier 0 is the root hub, each hub's children one tier deeper.
  if (!list.is_array()) Refuse(where, std::string("expected a list, found ") + list.type_name());
  // Bounds the port through Number's max: 4 on the root hub, 15 on an external hub.
  const uint64_t ports = tier == 0 ? kUsbRootPorts : kUsbHubPorts;
  std::vector<UsbDeviceSpec> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string w = where + "[" + std::to_string(i) + "]";
    const Json& j = list[i];
    OnlyKnownFields(j, w, {"port", "hub", "children", "comment"});
    if (!j.contains("port")) Refuse(w, "missing field \"port\"");
    UsbDeviceSpec d;
    d.port = static_cast<uint8_t>(Number(j["port"], w + ".port", ports));
    if (d.port == 0) Refuse(w + ".port", "ports count from 1");
    // A port may hold one device; the scan compares against the entries already read on this hub.
    for (const auto& other : out) {
      if (other.port == d.port)
        Refuse(w + ".port", "two devices on port " + std::to_string(d.port));
    }
    if (j.contains("hub")) {
      if (!j["hub"].is_boolean())
        Refuse(w + ".hub", std::string("expected true or false, found ") + j["hub"].type_name());
      d.hub = j["hub"].get<bool>();
      // Hubs are allowed at tiers 0 to 4, so at most five hubs chain below the root; a hub among
      // the fifth hub's children is refused.
      if (d.hub && tier >= kUsbMaxHubTiers)
        Refuse(w + ".hub", "more than " + std::to_string(kUsbMaxHubTiers) + " hubs in a row");
    }
    if (j.contains("children")) {
      // "hub" is read first whatever the JSON order, so children under a device with "hub" false
      // or absent are refused.
      if (!d.hub) Refuse(w + ".children", "only a hub has devices on its ports");
      d.children = UsbPorts(j["children"], w + ".children", tier + 1);
    }
    out.push_back(std::move(d));
  }
  // Sorting makes the result independent of the order the file lists ports in.
  std::sort(out.begin(), out.end(),
            [](const UsbDeviceSpec& a, const UsbDeviceSpec& b) { return a.port < b.port; });
  return out;
}

// One of `names`, by its index.
size_t OneOf(const Json& j, const std::string& where, std::initializer_list<const char*> names) {
  // Returns the index of the matching name; the list of expected names is built along the way but
  // used only when nothing matched.
  const std::string s = Text(j, where);
  std::string expected;
  size_t i = 0;
  for (const char* name : names) {
    if (s == name) return i;
    // For {"none", "5G", "10G"} this builds "none", then ", " "5G", then " or " "10G", giving
    // "\"none\", \"5G\" or \"10G\"".
    if (i > 0) expected += i + 1 == names.size() ? " or " : ", ";
    expected += std::string("\"") + name + "\"";
    ++i;
  }
  // Refuse never returns, so the function needs no return after it.
  Refuse(where, "expected " + expected + ", found \"" + s + "\"");
}

// A connector's loop-back at one speed: "never", or when it passes.
LoopbackDesc Loopback(const Json& j, const std::string& where) {
  LoopbackDesc l;
  // The only text accepted is "never"; any other type goes to the object check below, which
  // refuses it.
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s != "never") Refuse(where, "expected \"never\" or an object, found \"" + s + "\"");
    l.never = true;
    return l;
  }
  OnlyKnownFields(j, where, {"pass_at", "after_recovery", "comment"});
  if (j.contains("pass_at"))
    l.pass_at = static_cast<uint8_t>(Number(j["pass_at"], where + ".pass_at", 7));
  if (j.contains("after_recovery")) {
    // Index 0 is "pulse"; "aux" is the only other accepted name.
    l.recovery = OneOf(j["after_recovery"], where + ".after_recovery", {"pulse", "aux"}) == 0
                     ? LoopbackDesc::Recovery::kPulse
                     : LoopbackDesc::Recovery::kAux;
  }
  return l;
}

// What is on the board's connectors, Port 1 first.
void Connectors(const Json& list, const std::string& where, BoardSpec& b) {
  if (!list.is_array()) Refuse(where, std::string("expected a list, found ") + list.type_name());
  // A shorter list leaves the later connectors as the BoardSpec had them; this bound also keeps
  // `connectors[i]` below inside the array.
  if (list.size() > kConnectors) Refuse(where, "a board has two connectors");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string w = where + "[" + std::to_string(i) + "]";
    const Json& j = list[i];
    OnlyKnownFields(
        j, w, {"link", "port_speed", "termination", "loopback_5g", "loopback_10g", "comment"});
    ConnectorDesc& c = b.connectors[i];
    if (j.contains("link")) {
      // Listed in the same order as the names passed to OneOf, since the index selects the entry.
      constexpr ConnectorLink kLinks[] = {ConnectorLink::kNone, ConnectorLink::k5G,
                                          ConnectorLink::k10G};
      c.link = kLinks[OneOf(j["link"], w + ".link", {"none", "5G", "10G"})];
    }
    if (j.contains("port_speed")) {
      // The link is the one given in this entry or, without one, the connector's existing link.
      if (c.link == ConnectorLink::kNone) Refuse(w + ".port_speed", "a port speed needs a link");
      // The largest value the port speed field holds once shifted down.
      c.port_speed = static_cast<uint8_t>(Number(j["port_speed"], w + ".port_speed",
                                                 xhci::PORT_SPEED_MASK >> xhci::PORT_SPEED_SHIFT));
    }
    if (j.contains("termination"))
      c.termination = OneOf(j["termination"], w + ".termination", {"pass", "fail"}) == 0;
    if (j.contains("loopback_5g")) c.loopback_5g = Loopback(j["loopback_5g"], w + ".loopback_5g");
    if (j.contains("loopback_10g"))
      c.loopback_10g = Loopback(j["loopback_10g"], w + ".loopback_10g");
  }
}

XhciFault XhciFaultRule(const Json& j, const std::string& where) {
  using Effect = XhciFault::Effect;
  OnlyKnownFields(j, where, {"effect", "port", "comment"});
  if (!j.contains("effect")) Refuse(where, "missing field \"effect\"");
  // In the same order as the names below; OneOf's index selects from this array.
  constexpr Effect kEffects[] = {
      Effect::kAllOnes,        Effect::kAllZeros, Effect::kResetHangs, Effect::kNotReady,
      Effect::kNoHalt,         Effect::kNoPower,  Effect::kNoConnect,  Effect::kPortResetHangs,
      Effect::kWarmResetHangs, Effect::kNoU0};
  const size_t effect =
      OneOf(j["effect"], where + ".effect",
            {"all_ones", "all_zeros", "reset_hangs", "not_ready", "no_halt", "no_power",
             "no_connect", "port_reset_hangs", "warm_reset_hangs", "no_u0"});
  XhciFault f;
  f.effect = kEffects[effect];
  if (j.contains("port")) {
    // A port is accepted only for effects XhciFault::OfPort names; without "port" the field keeps
    // its default.
    if (!XhciFault::OfPort(f.effect))
      Refuse(where + ".port", "this fault is the whole controller's");
    f.port = static_cast<uint8_t>(Number(j["port"], where + ".port", xhci::ROOT_PORTS));
    if (f.port == 0) Refuse(where + ".port", "ports count from 1");
    // Warm-reset hangs are limited to ports 1 through kConnectors.
    if (f.effect == Effect::kWarmResetHangs && f.port > kConnectors)
      Refuse(where + ".port", "only the SuperSpeed root ports 1 and 2 take a warm reset");
  }
  return f;
}

// Reads one board; every field but "location" is optional.
BoardSpec Board(const Json& j, const std::string& where) {
  OnlyKnownFields(
      j, where,
      {"name", "comment", "location", "family", "vendor_id", "device_id", "bar0", "chip_code",
       "firmware_version", "svid", "ssid", "pcie_link", "discovery_control", "port_status",
       "restart_ms", "flash", "memory", "faults", "usb",
       // what the port tests meet
       "connectors", "xhci_faults"});
  BoardSpec b;
  if (j.contains("name")) b.name = Text(j["name"], where + ".name");
  if (!j.contains("location")) Refuse(where, "missing field \"location\"");
  b.location = Location(j["location"], where + ".location");
  if (j.contains("family")) {
    const std::string fam = Text(j["family"], where + ".family");
    if (fam != "A" && fam != "B")
      Refuse(where + ".family", "expected \"A\" or \"B\", found \"" + fam + "\"");
    b.family = fam[0];
  }
  // Family defaults are set before the explicit fields, so a given device_id or chip_code
  // overrides them: family B gives 0x5401 and 0x00.
  b.device_id = b.family == 'A' ? 0x5301 : 0x5401;
  b.chip_code = b.family == 'A' ? 0x30 : 0x00;
  if (j.contains("vendor_id"))
    b.vendor_id = static_cast<uint16_t>(Number(j["vendor_id"], where + ".vendor_id", 0xFFFF));
  if (j.contains("device_id"))
    b.device_id = static_cast<uint16_t>(Number(j["device_id"], where + ".device_id", 0xFFFF));
  // Checked after both the default and any given vendor ID.
  if (b.vendor_id == 0xFFFF) Refuse(where + ".vendor_id", "0xFFFF is what an empty location reads");
  // A default memory window per location keeps boards apart.
  b.bar0 = 0xC0000000u + b.location.Index() * kBarWindowSize;
  // Location index n gets 0xC0000000 + n * 0x10000, so index 3 gives 0xC0030000; distinct indices
  // keep these default windows apart.
  if (j.contains("bar0")) {
    // The full 64-bit value: its low dword is BAR0 with its flag bits, its upper half the next
    // BAR's.
    b.bar0 = Number(j["bar0"], where + ".bar0", UINT64_MAX);
    if (b.bar0 > 0xFFFFFFFFu && !Bar0Is64Bit(static_cast<uint32_t>(b.bar0)))
      Refuse(where + ".bar0", "a memory base above 4 GiB needs a 64-bit BAR (flag bits 0x4)");
    // Checked on the base with flag bits cleared, not on the raw value.
    if (b.MemoryBase() == 0) Refuse(where + ".bar0", "a memory base of 0 cannot be mapped");
  }
  if (j.contains("chip_code"))
    b.chip_code = static_cast<uint8_t>(Number(j["chip_code"], where + ".chip_code", 0xFF));
  if (j.contains("firmware_version"))
    b.firmware_version = Version(j["firmware_version"], where + ".firmware_version");
  if (j.contains("svid")) b.svid = HexId(j["svid"], where + ".svid");
  if (j.contains("ssid")) b.ssid = HexId(j["ssid"], where + ".ssid");
  if (j.contains("pcie_link"))
    b.pcie_link = static_cast<uint8_t>(Number(j["pcie_link"], where + ".pcie_link", 0xFF));
  if (j.contains("discovery_control"))
    b.discovery_control =
        static_cast<uint8_t>(Number(j["discovery_control"], where + ".discovery_control", 0xFF));
  if (j.contains("port_status"))
    b.port_status = static_cast<uint8_t>(Number(j["port_status"], where + ".port_status", 0xFF));
  // Written in milliseconds and stored in microseconds.
  if (j.contains("restart_ms")) b.restart = BusyRange(j["restart_ms"], where + ".restart_ms", 1000);
  if (j.contains("flash")) {
    const Json& f = j["flash"];
    Flash(f, where + ".flash", b);
  }
  if (j.contains("memory")) {
    const Json& m = j["memory"];
    if (!m.is_array())
      Refuse(where + ".memory", std::string("expected a list, found ") + m.type_name());
    for (size_t i = 0; i < m.size(); ++i) {
      const std::string w = where + ".memory[" + std::to_string(i) + "]";
      OnlyKnownFields(m[i], w, {"space", "address", "bytes", "comment"});
      MemoryPreload p;
      if (m[i].contains("space"))
        p.space = static_cast<uint8_t>(Number(m[i]["space"], w + ".space", 0xFF));
      if (!m[i].contains("address") || !m[i].contains("bytes"))
        Refuse(w, "needs \"address\" and \"bytes\"");
      p.address = static_cast<uint32_t>(Number(m[i]["address"], w + ".address", 0xFFFFFFFFu));
      p.bytes = HexBytes(m[i]["bytes"], w + ".bytes");
      // The sizes of the three spaces; any other space number gets 0 and is refused just below.
      const uint64_t limit = p.space == SPACE_DATA          ? kDataMemorySize
                             : p.space == SPACE_FW_INFO     ? kFirmwareInfoSize
                             : p.space == SPACE_PORT_STATUS ? 1
                                                            : 0;
      if (limit == 0) Refuse(w + ".space", "no such memory space: " + std::to_string(p.space));
      // Computed in 64 bits since bytes.size() is size_t: data at 0x1FFFF with two bytes ends at
      // 0x20001, past 0x20000, and is refused.
      if (p.address + p.bytes.size() > limit) Refuse(w, "bytes reach past the end of the space");
      b.memory.push_back(std::move(p));
    }
  }
  if (j.contains("faults")) {
    const Json& fs = j["faults"];
    if (!fs.is_array())
      Refuse(where + ".faults", std::string("expected a list, found ") + fs.type_name());
    for (size_t i = 0; i < fs.size(); ++i)
      b.faults.push_back(Fault(fs[i], where + ".faults[" + std::to_string(i) + "]"));
  }
  // The board's root hub is tier 0.
  if (j.contains("usb")) b.usb = UsbPorts(j["usb"], where + ".usb", 0);
  if (j.contains("connectors")) Connectors(j["connectors"], where + ".connectors", b);
  if (j.contains("xhci_faults")) {
    const Json& fs = j["xhci_faults"];
    if (!fs.is_array())
      Refuse(where + ".xhci_faults", std::string("expected a list, found ") + fs.type_name());
    for (size_t i = 0; i < fs.size(); ++i)
      b.xhci_faults.push_back(
          XhciFaultRule(fs[i], where + ".xhci_faults[" + std::to_string(i) + "]"));
  }
  return b;
}

}  // namespace

std::string LocationText(PciLocation location) {
  // Decimal bus:device:function, the form Location reads, e.g. "0:31:7".
  return std::to_string(location.bus) + ":" + std::to_string(location.device) + ":" +
         std::to_string(location.function);
}

std::optional<std::vector<BoardSpec>> ParseStationText(const std::string& text,
                                                       const std::string& origin,
                                                       std::string& error) {
  // The same parse; the memory path is dropped and only the boards are returned.
  auto station = ParseStation(text, origin, error);
  if (!station) return std::nullopt;
  return std::move(station->boards);
}

std::optional<StationSpec> ParseStation(const std::string& text, const std::string& origin,
                                        std::string& error) {
  Json doc;
  try {
    // A syntax error, or a number too large for any JSON type, is reported here before any field
    // is looked at.
    doc = Json::parse(text);
  } catch (const Json::exception& e) {  // also a number too large for any type
    error = "station file " + origin + ": not valid JSON (" + e.what() + ")";
    return std::nullopt;
  }
  try {
    // The document itself has an empty path, so its messages carry no prefix.
    OnlyKnownFields(doc, "", {"format", "name", "comment", "memory", "boards"});
    if (doc.contains("format")) {
      // "format" is optional; when given, only 1 is accepted.
      const uint64_t format = Number(doc["format"], "format", 0xFFFF);
      if (format != 1)
        Refuse("format",
               "format " + std::to_string(format) + " is not known to this program (it reads 1)");
    }
    if (!doc.contains("boards")) Refuse("", "missing field \"boards\"");
    const Json& boards = doc["boards"];
    if (!boards.is_array())
      Refuse("boards", std::string("expected a list, found ") + boards.type_name());
    StationSpec station;
    if (doc.contains("memory")) {
      station.memory = Text(doc["memory"], "memory");
      // An empty path is refused, so an empty `memory` in the result always means none was named.
      if (station.memory.empty()) Refuse("memory", "expected a file path, found \"\"");
    }
    std::vector<BoardSpec>& out = station.boards;
    // Locations are compared by their index, so two boards at one bus:device:function are refused.
    std::set<uint32_t> seen;
    for (size_t i = 0; i < boards.size(); ++i) {
      const std::string where = "boards[" + std::to_string(i) + "]";
      BoardSpec b = Board(boards[i], where);
      if (!seen.insert(b.location.Index()).second) {
        Refuse(where + ".location", "two boards at location " + LocationText(b.location));
      }
      for (const auto& other : out) {
        const uint64_t a0 = b.MemoryBase(), o0 = other.MemoryBase();
        // The half-open windows [a0, a0 + 0x10000) and [o0, o0 + 0x10000) overlap when each starts
        // before the other ends: 0xC0000000 and 0xC0008000 do.
        if (a0 < o0 + kBarWindowSize && o0 < a0 + kBarWindowSize)
          Refuse(where + ".bar0", "memory window overlaps another board's");
      }
      out.push_back(std::move(b));
    }
    return station;
  } catch (const Refusal& r) {
    error = "station file " + origin + ": " + r.what;
  } catch (const Json::exception& e) {
    error = "station file " + origin + ": " + e.what();
  }
  // Reached only after one of the catches above has set `error`.
  return std::nullopt;
}

}  // namespace nvl::sim
