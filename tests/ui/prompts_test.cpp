// Questions asked from a worker thread are shown on the window thread, and only the worker
// waits: a message box, and the serial number dialog a scanner types into.
#include "ui/prompts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/sn_dlg.h"
#include "config/ini.h"
#include "discovery/utility.h"
#include "platform/clock.h"
#include "ui/offscreen_app.h"
#include "ui/render.h"

namespace nvl::test {
namespace {

class PromptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartOffscreenApp(); }
  void SetUp() override { parent_ = std::make_unique<QWidget>(); }
  std::unique_ptr<QWidget> parent_;
};

// The box runs its own loop on the window thread; `on_box` acts on it from a timer of that loop.
void WhileABoxIsUp(QObject* context, std::function<void(QMessageBox*)> on_box) {
  auto* timer = new QTimer(context);
  QObject::connect(timer, &QTimer::timeout, [timer, on_box] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) on_box(box);
  });
  timer->start(10);
}

TEST_F(PromptsTest, AWorkersMessageIsShownOnTheWindowThreadAndOnlyTheWorkerWaits) {
  ui::WindowMessageSink sink(parent_.get());
  std::atomic<bool> answered{false};
  std::string seen;
  bool on_window_thread = false;
  int ticks_with_the_box_up = 0;
  WhileABoxIsUp(parent_.get(), [&](QMessageBox* box) {
    // The window thread keeps serving (this timer) while the worker waits for the box.
    if (++ticks_with_the_box_up < 5) return;
    EXPECT_FALSE(answered);
    seen = box->text().toStdString();
    on_window_thread = box->thread() == QThread::currentThread() &&
                       QThread::currentThread() == QApplication::instance()->thread();
    box->accept();
  });
  std::thread worker([&] {
    sink.Show("", "Found a USB Device Connected , Please Remove it !!", MessageIcon::kNone);
    answered = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered.load(); }, 5000));
  worker.join();
  EXPECT_EQ(seen, "Found a USB Device Connected , Please Remove it !!");
  EXPECT_TRUE(on_window_thread);
}

TEST_F(PromptsTest, AStoppedWorkerStopsWaitingForItsBox) {
  ui::WindowMessageSink sink(parent_.get());
  std::stop_source stop;
  std::atomic<bool> returned{false};
  WhileABoxIsUp(parent_.get(), [&](QMessageBox* box) {
    stop.request_stop();
    // The box stays for the operator to read; the stopped worker has gone on.
    if (returned) box->accept();
  });
  std::thread worker([&] {
    StopScope scope(stop.get_token());
    sink.Show("", "Firmware Update Time Out, Fail!!!", MessageIcon::kNone);
    returned = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
  worker.join();
  QTest::qWait(50);
}

// Over an unattended run nobody may be there to press OK: neither a worker nor the window thread
// waits for one, a text is up once however many boards say it, and every text reaches stderr,
// which the station's script keeps.
TEST_F(PromptsTest, AnUnattendedRunsBoxesHoldNobody) {
  ui::WindowMessageSink sink(parent_.get(), /*unattended=*/true);
  int had_to_answer = 0;  // boxes that waited for an OK: this test presses it, and counts
  WhileABoxIsUp(parent_.get(), [&](QMessageBox* box) {
    ++had_to_answer;
    box->accept();
  });
  const auto boxes_up = [&](const std::string& text) {
    int n = 0;
    for (const QMessageBox* box : parent_->findChildren<QMessageBox*>())
      n += box->isVisible() && box->text().toStdString() == text ? 1 : 0;
    return n;
  };
  const std::string timeout = "Firmware Update Time Out, Fail!!!";
  const std::string device = "Found a USB Device Connected , Please Remove it !!";
  ::testing::internal::CaptureStderr();
  sink.Show("", timeout, MessageIcon::kNone);  // the window thread
  sink.Show("", timeout, MessageIcon::kNone);
  std::atomic<int> returned{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      sink.Show("", device, MessageIcon::kNone);
      ++returned;
    });
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return returned == 3 && boxes_up(device) == 1; }, 5000));
  for (auto& w : workers)
    w.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(had_to_answer, 0);
  EXPECT_EQ(boxes_up(timeout), 1);
  QTest::qWait(3 * 20);  // a queued copy would open by now
  EXPECT_EQ(boxes_up(device), 1);
  size_t lines = 0;
  for (size_t at = err.find(device); at != std::string::npos; at = err.find(device, at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << err;
  EXPECT_NE(err.find(timeout + "\n"), std::string::npos) << err;

  // Once its box is closed, the text opens a box again.
  for (QMessageBox* box : parent_->findChildren<QMessageBox*>())
    box->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes_up(timeout) == 0; }, 5000));
  QTest::qWait(20);  // the closed boxes are deleted
  sink.Show("", timeout, MessageIcon::kNone);
  EXPECT_EQ(boxes_up(timeout), 1);
}

// When nobody will answer any more (a close signal, the window gone) the worker waiting for its
// OK goes on, and later messages are written to stderr instead of waiting.
TEST_F(PromptsTest, NobodyAnswersAnyMoreLetsWaitingWorkersGoOn) {
  ui::WindowMessageSink sink(parent_.get());
  std::atomic<int> returned{0};
  std::thread waiting([&] {
    sink.Show("", "Firmware Update Time Out, Fail!!!", MessageIcon::kNone);
    ++returned;
  });
  // The window thread does not serve the box here: only StopWaiting can let the worker go.
  for (int i = 0; i < 50 && returned == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(returned, 0);
  sink.StopWaiting();
  waiting.join();
  ::testing::internal::CaptureStderr();
  std::thread later([&] {
    sink.Show("", "Found a USB Device Connected , Please Remove it !!", MessageIcon::kNone);
    ++returned;
  });
  later.join();
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Found a USB Device Connected , Please Remove it !!\n");
}

// A serial number question asked by a run thread, its dialog up on the window thread.
struct SerialQuestion {
  explicit SerialQuestion(QWidget* parent)
      : dialog(new ui::SerialNumberDialog(gate, parent)),
        run([this] { result = gate.DoModal(); }) {}
  ~SerialQuestion() {
    // A test that failed half-way leaves the question open: cancel it so the run thread ends.
    if (result.load() == 0) static_cast<QDialog*>(dialog)->reject();
    (void)nAnswer();
    run.join();
  }
  bool bShown() {
    return QTest::qWaitFor([&] { return dialog->isVisible(); }, 5000);
  }
  // The run thread's answer; 0 while it has none.
  int nAnswer() {
    return QTest::qWaitFor([&] { return result.load() != 0; }, 5000) ? result.load() : 0;
  }
  template <typename T>
  T* child(const char* name) {
    return dialog->findChild<T*>(name);
  }

  CSNDlg dlg;
  CSNPromptGate gate{dlg};
  ui::SerialNumberDialog* dialog;
  std::atomic<int> result{0};
  std::thread run;
};

// Every label of `dialog` that is shown gets the height its wrapped text needs, inside the
// dialog: a dialog that does not grow with its text cuts lines off at a real window manager.
void ExpectEveryLabelWhole(const QWidget& dialog) {
  for (const QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->isHidden()) continue;
    SCOPED_TRACE(label->text().toStdString());
    const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                  : label->sizeHint().height();
    EXPECT_GE(label->height(), needed);
    EXPECT_TRUE(dialog.rect().contains(label->geometry()));
  }
}

TEST_F(PromptsTest, TheScannedSerialNumberAnswersTheRunThread) {
  g_Utility.m_ucHostCount = 1;  // the field takes characters only while a host is present
  g_Ini.SN_Numbers = 4;
  {
    SerialQuestion q(parent_.get());
    ASSERT_TRUE(q.bShown());
    auto* field = q.child<QLineEdit>("ctl_1109");
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, "ab-12");  // the '-' is not kept
    EXPECT_EQ(field->text().toStdString(), "AB12");
    QTest::keyClick(q.dialog, Qt::Key_Return);
    EXPECT_EQ(q.nAnswer(), IDOK);
    EXPECT_EQ(q.dlg.m_strSN, "AB12");
    EXPECT_FALSE(q.dialog->isVisible());
  }
  g_Utility.m_ucHostCount = 0;
  g_Ini.vResetForTest();
}

// A scan too short is refused where the operator looks: the dialog says what it wants, and
// why the scan it emptied was refused; it is wide enough for its title and grows to show the
// reason whole.
TEST_F(PromptsTest, TheSerialNumberDialogSaysWhyAShortScanWasRefused) {
  g_Utility.m_ucHostCount = 1;
  g_Utility.m_HostInfo[0].ucIndex = 0;
  {
    SerialQuestion q(parent_.get());
    ASSERT_TRUE(q.bShown());
    auto* field = q.child<QLineEdit>("ctl_1109");
    auto* wanted = q.child<QLabel>("sn_wanted");
    auto* refusal = q.child<QLabel>("sn_refusal");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(wanted, nullptr);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(wanted->text().toStdString(),
              "Scan the board's serial number: at least 12 hexadecimal characters (0-9, A-F), "
              "then Enter.");
    EXPECT_TRUE(refusal->isHidden());
    EXPECT_EQ(q.dialog->windowTitle(), "Serial Number Entering");
    EXPECT_GE(q.dialog->width(), ui::TitleBarWidth(*q.dialog));
    ExpectEveryLabelWhole(*q.dialog);

    QTest::keyClicks(field, "SN-00ab-12");
    QTest::keyClick(q.dialog, Qt::Key_Return);
    EXPECT_TRUE(q.dialog->isVisible());
    EXPECT_EQ(field->text().toStdString(), "");
    EXPECT_FALSE(refusal->isHidden());
    EXPECT_EQ(refusal->text().toStdString(),
              "Refused: 00AB12 has 6 hexadecimal characters, at least 12 are needed. Scan again.");
    QApplication::processEvents();  // the layout takes the reason in
    ExpectEveryLabelWhole(*q.dialog);

    QTest::keyClicks(field, "00ab12cd34ef");
    EXPECT_TRUE(refusal->isHidden());  // a new scan clears the reason
    QTest::keyClick(q.dialog, Qt::Key_Return);
    EXPECT_EQ(q.nAnswer(), IDOK);
    EXPECT_EQ(q.dlg.m_strSN, "00AB12CD34EF");
  }
  g_Utility.vResetForTest();
  g_Ini.vResetForTest();
}

}  // namespace
}  // namespace nvl::test
