// What the window shows for the program's questions and messages, on the window thread:
//   - message boxes (nvl::MessageSink): from the window thread a modal box; from a worker thread
//     the box is posted to the window thread and only that worker waits for its OK (the event
//     loop never waits for a worker).  A worker whose stop is requested stops waiting and goes
//     on, so a run that ends at its time limit never hangs on an unanswered box;
//   - the serial number dialog that the run thread asks for (CSNPromptGate): shown window-modal
//     on the window thread, the scanner's keystrokes forwarded to the dialog's state.
#pragma once

#include <QDialog>
#include <QObject>
#include <string>

#include "platform/message_sink.h"

class CSNPromptGate;
class QLineEdit;
class QWidget;

namespace nvl::ui {

class WindowMessageSink final : public nvl::MessageSink {
 public:
  // Boxes are shown over `parent` (not owned; lives on the window thread).
  explicit WindowMessageSink(QWidget* parent) : parent_(parent) {}
  void Show(const std::string& caption, const std::string& text, nvl::MessageIcon icon) override;

 private:
  void ShowHere(const std::string& caption, const std::string& text, nvl::MessageIcon icon);
  QWidget* parent_;
};

// The "Serial Number Entering" dialog over the gate's state.  Its OK and Cancel buttons are
// hidden: Enter accepts a number long enough, Escape cancels.
class SerialNumberDialog final : public QDialog {
 public:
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
};

// Hands the gate's questions to `dialog` on its thread (call on the window thread).
void ConnectSerialNumberDialog(CSNPromptGate& gate, SerialNumberDialog* dialog);

}  // namespace nvl::ui
