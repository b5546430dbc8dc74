// What the window shows for the program's questions and messages, on the window thread:
//   - message boxes (nvl::MessageSink): from the window thread a modal box; from a worker thread
//     the box is queued for the window thread, which looks every 20 ms, and only that worker
//     waits for its OK (the event loop never waits for a worker).  A worker whose stop is
//     requested stops waiting and goes on, so a run that ends at its time limit never hangs on an
//     unanswered box.  For an unattended run (/A with its window) nothing waits for an OK: each
//     box opens without blocking, its text also goes to stderr, and a box already up or queued
//     with the same text is not opened again;
//   - the serial number dialog that the run thread asks for (CSNPromptGate): the dialog looks at
//     the gate every 20 ms and opens window-modal when a question is pending; the scanner's
//     keystrokes go to the dialog's state.
// Workers hand their questions over through the program's own locks, never by posting Qt events
// from their threads.
#pragma once

#include <QDialog>
#include <QObject>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/message_sink.h"

class CSNPromptGate;
class QLabel;
class QLineEdit;
class QTimer;
class QWidget;

namespace nvl::ui {

class WindowMessageSink final : public nvl::MessageSink {
 public:
  // Boxes are shown over `parent` (not owned; null: top-level boxes, as at start-up before the
  // window exists); made on the window thread.  `unattended`: no box waits for its OK.
  explicit WindowMessageSink(QWidget* parent, bool unattended = false);
  ~WindowMessageSink() override;
  void Show(const std::string& caption, const std::string& text, nvl::MessageIcon icon) override;
  // Later messages go to stderr.
  void StopWaiting() override;

 private:
  struct Pending;
  void ShowHere(const std::string& caption, const std::string& text, nvl::MessageIcon icon);
  void vShowPending();
  QWidget* parent_;
  const bool unattended_;
  // Texts of the unattended boxes on screen (window thread; shared with the boxes' close hooks,
  // which may outlive the sink).
  std::shared_ptr<std::set<std::string>> up_ = std::make_shared<std::set<std::string>>();
  QTimer* look_ = nullptr;
  std::mutex lock_;
  std::deque<std::shared_ptr<Pending>> pending_;  // under lock_
  std::atomic<bool> gone_{false};                 // set under lock_
};

// The "Serial Number Entering" dialog over the gate's state.  Its OK and Cancel buttons are
// hidden: Enter accepts a number long enough, Escape cancels.  Above the field it says what a
// scan must hold (CSNDlg::strWanted), below it why the last scan was refused; it is wide enough
// for its title.
class SerialNumberDialog final : public QDialog {
 public:
  // Looks at `gate` every 20 ms and opens when a question is pending.
  SerialNumberDialog(CSNPromptGate& gate, QWidget* parent);
  // Shows the dialog for the pending question (window thread).
  void vOpen();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;

 private:
  void vRender();
  CSNPromptGate& gate_;
  QLineEdit* field_ = nullptr;
  QLabel* wanted_ = nullptr;
  QLabel* refusal_ = nullptr;
};

}  // namespace nvl::ui
