// The main window's rules around a run: the access lock during a run, device notifications that
// start the port-status refresh (or wait for the run's end), and the close request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "app/main_dlg.h"
#include "config/ini.h"
#include "discovery/utility.h"
#include "platform/message_sink.h"
#include "porttest/fun_test_page.h"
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

// Start is off for the whole of a run: a port-status refresh that ends during it (its last step
// applies the Start rule) must not turn it back on, nor may a Start that raced the rule begin a
// second run.
TEST(MainWindowRules, StartStaysOffWhileARunIsGoing) {
  auto main = std::make_unique<CNVL720_MPToolDlg>();
  g_Utility.m_bSettingsLoaded = true;
  g_Utility.m_ucHostCount = 1;
  g_Ini.fw_update_enable = 1;
  main->vEnableStartGUI();
  ASSERT_TRUE(main->m_bStartEnabled);  // the rule allows a Start

  main->m_bTimer1 = true;  // a run is going
  main->vEnableStartGUI();
  EXPECT_FALSE(main->m_bStartEnabled);
  TestPage().vSetWindow(main.get(), main.get());
  TestPage().vShowPortStatus();  // what the refresh thread does at its end
  EXPECT_FALSE(main->m_bStartEnabled);
  EXPECT_FALSE(main->OnBnClickedButtonStart());  // refused: nothing is reset or started
  EXPECT_EQ(main->m_bRunDone.load(), 1);

  main->m_bTimer1 = false;  // the run's end
  main->vEnableStartGUI();
  EXPECT_TRUE(main->m_bStartEnabled);
  TestPage().vForgetWindow(main.get(), main.get());
  g_Utility.m_bSettingsLoaded = false;
  g_Utility.m_ucHostCount = 0;
  g_Ini.vResetForTest();
}

// A refresh requested while one runs is merged into it: the window thread never waits for a
// refresh (here one held up on the host table lock), and the ports are looked at once more.
TEST(MainWindowRules, ARefreshRequestedDuringARefreshIsMergedIntoIt) {
  auto main = std::make_unique<CNVL720_MPToolDlg>();
  std::unique_lock held(main->m_csHostTable);  // the first refresh waits here
  main->vStartPortRefresh();
  ASSERT_TRUE(main->bRefreshGoing());
  EXPECT_FALSE(main->bRescanEnabled());

  auto second = std::async(std::launch::async, [&] { main->vStartPortRefresh(); });
  const bool returned = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the second request waited for the refresh";
  EXPECT_EQ(main->m_nRefreshStarts.load(), 1);
  EXPECT_TRUE(main->bRefreshGoing());
  main->OnBnClickedButtonRescan();  // refused: the refresh reads the host table
  EXPECT_EQ(main->m_nRefreshesDone.load(), 0);

  held.unlock();
  second.wait();
  main->vJoinRefreshThread();
  EXPECT_EQ(main->m_nRefreshesDone.load(), 2);
  EXPECT_FALSE(main->bRefreshGoing());
  EXPECT_TRUE(main->bRescanEnabled());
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
