// The mailbox protocol, written once over a configuration-space transport.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "hw/mailbox_registers.h"
#include "hw/nvlio.h"
#include "hw/sim/station.h"
#include "hw/transport.h"
#include "platform/clock.h"
#include "platform/diag_log.h"

namespace nvl {
namespace {

// Poll interval, per thread, for WaitFor in milliseconds; a positive value makes WaitFor sleep
// that long with Clock::SleepMsFine between looks, and 0 keeps the Clock::SleepMs(kMailboxLookMs)
// sleep. Set only through MailboxLookScope, so it affects only the thread that made the scope.
thread_local double t_fine_look_ms = 0;  // 0: kMailboxLookMs

// An IoLibrary that runs every call through one owned ConfigTransport. Ordinary calls hold gate_
// shared and so run side by side; Load and Unload hold it exclusive, so Unload waits for calls in
// flight. A mailbox command posts its parameter registers and rings the doorbell (WriteCmdAll), is
// polled to completion through the status register (WaitFor), and its reply is read back as a
// record (ReadCmd).
class MailboxIoLibrary final : public IoLibrary {
 public:
  explicit MailboxIoLibrary(std::unique_ptr<ConfigTransport> transport)
      : transport_(std::move(transport)) {}

  ~MailboxIoLibrary() override { Unload(); }

  int Load() override {
    std::unique_lock lock(gate_);
    // Loading twice is harmless: an already loaded library reports success without opening the
    // transport again.
    if (loaded_) return 1;
    std::string error;
    if (!transport_->Open(error)) {
      if (!error.empty()) std::fprintf(stderr, "nvlio: %s\n", error.c_str());
      // A failed Open may leave errno at zero; callers that read errno after a 0 return then see
      // ENODEV, while an errno already set is kept.
      if (errno == 0) errno = ENODEV;
      return 0;
    }
    // An empty description, as LinuxTransport gives, prints nothing.
    const std::string what = transport_->Description();
    if (!what.empty()) std::fprintf(stderr, "nvlio: %s\n", what.c_str());
    loaded_ = true;
    return 1;
  }

  // Waits for calls in progress, so no call meets a closed transport.
  void Unload() override {
    std::unique_lock lock(gate_);
    if (!loaded_) return;
    transport_->Close();
    loaded_ = false;
  }

  bool Simulated() const override { return transport_->Simulated(); }
  sim::Station* SimulatedStation() override {
    // Null unless the transport is a sim::Station.
    return dynamic_cast<sim::Station*>(transport_.get());
  }

  uint32_t PciReadDword(uint8_t b, uint8_t d, uint8_t f, uint32_t offset) override {
    std::shared_lock gate(gate_);
    // A refused read returns all ones, the same value as an absent device, so a caller's
    // absent-device check also covers an unloaded library or a stopping thread.
    if (!Usable()) return 0xFFFFFFFFu;
    return transport_->ReadConfig32({b, d, f}, offset);
  }

  uint8_t PciReadByte(uint8_t b, uint8_t d, uint8_t f, uint32_t offset) override {
    std::shared_lock gate(gate_);
    if (!Usable()) return 0xFF;
    return transport_->ReadConfig8({b, d, f}, offset);
  }

  int PciWriteByte(uint8_t b, uint8_t d, uint8_t f, uint32_t offset, uint8_t value) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    // A write the transport refuses becomes kIoErrFailed; success is 0.
    return transport_->WriteConfig8({b, d, f}, offset, value) ? 0 : kIoErrFailed;
  }

  int PciWriteDword(uint8_t b, uint8_t d, uint8_t f, uint32_t offset, uint32_t value) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    return transport_->WriteConfig32({b, d, f}, offset, value) ? 0 : kIoErrFailed;
  }

  int WriteCmdAll(uint8_t b, uint8_t d, uint8_t f, uint8_t command, uint8_t space, uint32_t size,
                  uint32_t address, uint32_t data_low, uint32_t data_high) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    const PciLocation loc{b, d, f};
    // Dword 0 reading all ones means nothing answers at the location, so no mailbox register is
    // written.
    if (transport_->ReadConfig32(loc, 0) == 0xFFFFFFFFu) return kIoErrFailed;  // no device
    // The first refused write ends the command: the doorbell never rings over a partial post.
    const bool posted = transport_->WriteConfig32(loc, mbx::kCommand,
                                                  command | (static_cast<uint32_t>(space) << 8)) &&
                        transport_->WriteConfig32(loc, mbx::kSize, size) &&
                        transport_->WriteConfig32(loc, mbx::kAddress, address) &&
                        transport_->WriteConfig32(loc, mbx::kDataLow, data_low) &&
                        transport_->WriteConfig32(loc, mbx::kDataHigh, data_high) &&
                        transport_->WriteConfig8(loc, mbx::kDoorbell, mbx::kRing);
    // The command register packs `command` in bits 0-7 and `space` in bits 8-15: command 0x12 with
    // space 3 posts 0x0312. The doorbell byte is written only after all five dwords succeed.
    return posted ? 0 : kIoErrFailed;
  }

  int WaitWriteReady(uint8_t b, uint8_t d, uint8_t f) override {
    return WaitFor({b, d, f}, mbx::kStatusDone);
  }

  int WaitReadReady(uint8_t b, uint8_t d, uint8_t f) override {
    return WaitFor({b, d, f}, mbx::kStatusReplyReady);
  }

  int ReadCmd(uint8_t b, uint8_t d, uint8_t f, uint8_t* record) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    const PciLocation loc{b, d, f};
    // The record takes five little-endian words at bytes 0-19 (command, size, address, reply data
    // low and high) and the status at kRecordStatusOffset. The reads are not checked, so an absent
    // device fills the record with all ones and the call still returns 0.
    PutWord(record, 0, transport_->ReadConfig32(loc, mbx::kCommand));
    PutWord(record, 4, transport_->ReadConfig32(loc, mbx::kSize));
    PutWord(record, 8, transport_->ReadConfig32(loc, mbx::kAddress));
    PutWord(record, 12, transport_->ReadConfig32(loc, mbx::kReplyData));
    PutWord(record, 16, transport_->ReadConfig32(loc, mbx::kReplyData + 4));
    PutWord(record, mbx::kRecordStatusOffset, transport_->ReadConfig32(loc, mbx::kStatus));
    return 0;
  }

  void* Map(uint8_t b, uint8_t d, uint8_t f, uint64_t physical, uint32_t length) override {
    std::shared_lock gate(gate_);
    if (!Usable()) return nullptr;
    return transport_->Map({b, d, f}, physical, length);
  }

  void Unmap(void* mapping, uint32_t length) override {
    std::shared_lock gate(gate_);
    // There is no stop-request check here, so a thread being stopped can still release its
    // mappings; null is ignored.
    if (mapping == nullptr || !loaded_) return;
    transport_->Unmap(mapping, length);
  }

  int ReadMem(void* address, uint32_t count, void* destination) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    auto* out = static_cast<uint8_t*>(destination);
    // Bytes move one at a time, each checked by the transport; the first refusal returns its code
    // with the earlier bytes already copied. A count of 0 returns 0 and touches nothing.
    for (uint32_t i = 0; i < count; ++i) {
      if (const int rc = transport_->ReadByte(static_cast<uint8_t*>(address) + i, out + i); rc < 0)
        return rc;
    }
    return 0;
  }

  int ReadMem32(void* address, uint32_t* value) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    return transport_->ReadDword(address, value);
  }

  int WriteMem32(void* address, uint32_t value) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    return transport_->WriteDword(address, value);
  }

  int ReleaseFromDriver(uint8_t b, uint8_t d, uint8_t f) override {
    return DriverStep(b, d, f, true);
  }

  int GiveBackToDriver(uint8_t b, uint8_t d, uint8_t f) override {
    return DriverStep(b, d, f, false);
  }

  int WriteMem(void* address, uint32_t count, const void* source) override {
    std::shared_lock gate(gate_);
    if (const int rc = Refusal(); rc < 0) return rc;
    const auto* in = static_cast<const uint8_t*>(source);
    for (uint32_t i = 0; i < count; ++i) {
      if (const int rc = transport_->WriteByte(static_cast<uint8_t*>(address) + i, in[i]); rc < 0)
        return rc;
    }
    return 0;
  }

 private:
  // Little-endian: 0x11223344 at `at` becomes the bytes 44 33 22 11.
  static void PutWord(uint8_t* record, uint32_t at, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i)
      record[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // Either step, with its outcome in the diagnostic log.
  int DriverStep(uint8_t b, uint8_t d, uint8_t f, bool release) {
    std::shared_lock gate(gate_);
    // Only loaded_ is checked, not a stop request, so a stopping thread can still give a
    // controller back to its driver.
    if (!loaded_) return kIoErrNotLoaded;
    std::string message;
    const PciLocation loc{b, d, f};
    const bool ok = release ? transport_->ReleaseFromDriver(loc, message)
                            : transport_->GiveBackToDriver(loc, message);
    if (!message.empty()) {
      LogMessage(1, "\r\n%s:%d: %02X:%02X.%X %s", release ? kRelease : kGiveBack, __LINE__, b, d, f,
                 message.c_str());
    }
    return ok ? 0 : kIoErrFailed;
  }
  static constexpr const char* kRelease = "ReleaseFromDriver";
  static constexpr const char* kGiveBack = "GiveBackToDriver";

  // Both below run with gate_ held (shared).
  bool Usable() const { return loaded_ && !Clock::StopRequested(); }

  // Why a call is refused now: not loaded, or the calling thread is being stopped.
  int Refusal() const {
    // Not-loaded takes precedence over a stop request when both hold.
    if (!loaded_) return kIoErrNotLoaded;
    if (Clock::StopRequested()) return kIoErrTimeout;
    return 0;
  }

  // Polls the status register until `bit` is set, the MCU reports an error, or the wait times
  // out.  The first look costs no sleep, so a controller that answers at once is fast.
  int WaitFor(PciLocation loc, uint32_t bit) {
    // The deadline is fixed before the first look, so the whole wait is bounded by
    // kMailboxWaitTimeoutMs plus one sleep.
    const int64_t deadline = Clock::NowMs() + kMailboxWaitTimeoutMs;
    for (;;) {
      {
        // Taking the gate again on each look lets Unload get it between looks; Refusal then ends
        // the wait with kIoErrNotLoaded.
        std::shared_lock gate(gate_);  // held per look, never across the sleep
        if (const int rc = Refusal(); rc < 0) return rc;
        const uint32_t status = transport_->ReadConfig32(loc, mbx::kStatus);
        if (status == 0xFFFFFFFFu) return kIoErrFailed;  // the device is gone
        // The error bit is tested before the ready bits, so a status with both error and `bit` set
        // still fails.
        if (status & mbx::kStatusError) return kIoErrFailed;
        // Ready only with busy clear and `bit` set; a status holding both busy and `bit` keeps
        // polling.
        if ((status & mbx::kStatusBusy) == 0 && (status & bit) != 0) return 0;
      }
      // Tested after the look, so at least one look happens even once the deadline has passed.
      if (Clock::NowMs() >= deadline) return kIoErrTimeout;
      const bool slept =
          t_fine_look_ms > 0 ? Clock::SleepMsFine(t_fine_look_ms) : Clock::SleepMs(kMailboxLookMs);
      // A sleep that returns false ends the wait as a timeout.
      if (!slept) return kIoErrTimeout;
    }
  }

  std::unique_ptr<ConfigTransport> transport_;
  std::shared_mutex gate_;  // shared by every call, exclusive for load and unload
  bool loaded_ = false;
};

}  // namespace

// Saves the thread's current interval and the destructor restores it, so nested scopes on one
// thread unwind in order.
MailboxLookScope::MailboxLookScope(double fine_look_ms) : previous_(t_fine_look_ms) {
  t_fine_look_ms = fine_look_ms;
}

MailboxLookScope::~MailboxLookScope() {
  t_fine_look_ms = previous_;
}

// The library starts unloaded; the transport is opened only by Load.
std::unique_ptr<IoLibrary> MakeMailboxIoLibrary(std::unique_ptr<ConfigTransport> transport) {
  return std::make_unique<MailboxIoLibrary>(std::move(transport));
}

}  // namespace nvl
