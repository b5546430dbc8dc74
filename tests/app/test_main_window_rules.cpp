// The main window's rules around a run: the access lock during a run, device notifications that
// start the port-status refresh (or wait for the run's end), and the close request.
#include <gtest/gtest.h>

#include <memory>

#include "app/main_dlg.h"
#include "platform/message_sink.h"
#include "support/capture_sink.h"

namespace nvl::test {
namespace {

class Password : public LoginPrompt {
 public:
  explicit Password(std::string text) : text_(std::move(text)) {}
  void DoModal(CLoginDlg& dlg) override {
    dlg.OnInitDialog();
    dlg.vSetPasswordField(text_);
    dlg.OnBnClickedOk();
  }

 private:
  std::string text_;
};

TEST(MainWindowRules, UnlockDuringARunChangesOnlyTheLockState) {
  auto main = std::make_unique<CNVL720_MPToolDlg>();
  main->vApplyLockedGUI();
  main->m_bTimer1 = true;  // a run is going: Start is off
  main->vDisableStartGUI();
  Password right("QUILTON");
  EXPECT_TRUE(main->OnBnClickedButtonUnlock(right));
  EXPECT_EQ(main->m_strUnlockCaption, "Lock MP Tool");
  EXPECT_FALSE(main->m_bStartEnabled);  // no second Start
  EXPECT_FALSE(main->m_bAllGuiEnabled);
  EXPECT_TRUE(main->m_bTimer1);  // the run's tick goes on

  // After the run the lock state's rules apply again.
  main->m_bTimer1 = false;
  Password unused("");
  EXPECT_FALSE(main->OnBnClickedButtonUnlock(unused));  // locks
  EXPECT_FALSE(main->m_bAllGuiEnabled);
  EXPECT_FALSE(main->m_bTabEnabled);
  EXPECT_TRUE(main->OnBnClickedButtonUnlock(right));
  EXPECT_TRUE(main->m_bAllGuiEnabled);
  EXPECT_TRUE(main->m_bTabEnabled);
}

struct NotificationCase {
  const char* name;
  bool command_line;
  bool running;
  uint16_t vendor;
  uint16_t product;
  UsbDeviceEvent::Action action;
  int starts;     // refreshes started at once
  bool deferred;  // one waits for the run's end
};

class DeviceNotificationTest : public ::testing::TestWithParam<NotificationCase> {};

TEST_P(DeviceNotificationTest, OnlyTheFixtureDeviceRefreshesAndNeverUnderARun) {
  const NotificationCase& c = GetParam();
  auto main = std::make_unique<CNVL720_MPToolDlg>();
  main->m_Options.m_bCmdLine = c.command_line;
  main->m_bTimer1 = c.running;
  main->OnDeviceChange({c.action, c.vendor, c.product});
  EXPECT_EQ(main->m_nRefreshStarts.load(), c.starts);
  EXPECT_EQ(main->m_bRefreshDeferred, c.deferred);
}

using A = UsbDeviceEvent::Action;
INSTANTIATE_TEST_SUITE_P(
    Events, DeviceNotificationTest,
    ::testing::Values(
        NotificationCase{"FixtureArrives", false, false, 0x2E4D, 0x77B3, A::kAdd, 1, false},
        NotificationCase{"FixtureLeaves", false, false, 0x2E4D, 0x77B3, A::kRemove, 1, false},
        NotificationCase{"OtherDevice", false, false, 0x2E4D, 0x77B4, A::kAdd, 0, false},
        NotificationCase{"OtherVendor", false, false, 0x1D6B, 0x77B3, A::kAdd, 0, false},
        NotificationCase{"OtherAction", false, false, 0x2E4D, 0x77B3, A::kOther, 0, false},
        NotificationCase{"CommandLine", true, false, 0x2E4D, 0x77B3, A::kAdd, 0, false},
        NotificationCase{"DuringARun", false, true, 0x2E4D, 0x77B3, A::kAdd, 0, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MainWindowRules, ADeferredRefreshStartsWhenTheRunEnds) {
  auto main = std::make_unique<CNVL720_MPToolDlg>();
  main->m_bTimer1 = true;
  main->OnDeviceChange({A::kAdd, 0x2E4D, 0x77B3});
  ASSERT_TRUE(main->m_bRefreshDeferred);
  main->m_bRunDone = 1;  // the run thread has ended; the next tick sees it
  main->OnTimer();
  EXPECT_FALSE(main->m_bTimer1);
  EXPECT_FALSE(main->m_bRefreshDeferred);
  EXPECT_EQ(main->m_nRefreshStarts.load(), 1);
}

TEST(MainWindowRules, CloseIsRefusedWhileARunIsGoing) {
  auto main = std::make_unique<CNVL720_MPToolDlg>();
  main->m_bTimer1 = true;
  CaptureSink sink;
  SetMessageSink(&sink);
  EXPECT_FALSE(main->OnCloseRequest());
  SetMessageSink(nullptr);
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], "A run is going: close the window after the run has ended.");
}

struct ProductCase {
  const char* name;
  const char* text;
  bool ok;
  uint16_t vendor;
  uint16_t product;
};

class UsbProductTextTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(UsbProductTextTest, ParsesTheKernelsProductValue) {
  const ProductCase& c = GetParam();
  uint16_t vendor = 0, product = 0;
  EXPECT_EQ(ParseUsbProduct(c.text, vendor, product), c.ok);
  if (c.ok) {
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(product, c.product);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UsbProductTextTest,
    ::testing::Values(ProductCase{"Fixture", "2e4d/77b3/100", true, 0x2E4D, 0x77B3},
                      ProductCase{"UpperCaseAndShort", "1D6B/3/0", true, 0x1D6B, 0x0003},
                      ProductCase{"NoRelease", "2e4d/77b3", false, 0, 0},
                      ProductCase{"TooLong", "12e4d/77b3/1", false, 0, 0},
                      ProductCase{"NotHex", "2e4g/77b3/1", false, 0, 0},
                      ProductCase{"Empty", "", false, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nvl::test
