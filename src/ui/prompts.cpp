#include "ui/prompts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QVBoxLayout>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/sn_dlg.h"
#include "platform/clock.h"

namespace nvl::ui {
namespace {

constexpr auto kStopLookMs = std::chrono::milliseconds(100);

// The wait of one worker for one box.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

QMessageBox::Icon IconOf(nvl::MessageIcon icon) {
  switch (icon) {
    case nvl::MessageIcon::kInformation:
      return QMessageBox::Information;
    case nvl::MessageIcon::kWarning:
      return QMessageBox::Warning;
    case nvl::MessageIcon::kError:
      return QMessageBox::Critical;
    case nvl::MessageIcon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void WindowMessageSink::ShowHere(const std::string& caption, const std::string& text,
                                 nvl::MessageIcon icon) {
  QMessageBox box(IconOf(icon), QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok, parent_);
  box.setObjectName("message_box");
  box.exec();
}

void WindowMessageSink::Show(const std::string& caption, const std::string& text,
                             nvl::MessageIcon icon) {
  QObject* target = parent_ != nullptr ? static_cast<QObject*>(parent_) : QApplication::instance();
  if (target == nullptr || QThread::currentThread() == target->thread()) {
    ShowHere(caption, text, icon);
    return;
  }
  auto answer = std::make_shared<Answer>();
  QMetaObject::invokeMethod(
      target,
      [this, answer, caption, text, icon] {
        ShowHere(caption, text, icon);
        std::lock_guard lock(answer->m);
        answer->done = true;
        answer->cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(answer->m);
  while (!answer->done) {
    answer->cv.wait_for(lock, kStopLookMs);
    if (nvl::Clock::StopRequested()) return;  // the box stays; the stopped worker goes on
  }
}

SerialNumberDialog::SerialNumberDialog(CSNPromptGate& gate, QWidget* parent)
    : QDialog(parent), gate_(gate) {
  setObjectName("sn_dialog");
  setWindowTitle(CSNDlg::kTitle);
  setWindowModality(Qt::WindowModal);
  auto* label = new QLabel(CSNDlg::kLabel, this);
  field_ = new QLineEdit(this);
  field_->setObjectName("ctl_1109");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(field_);
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    gate_.OnEnChangeEditSN(text.toStdString());
    vRender();
  });
}

void SerialNumberDialog::vOpen() {
  vRender();
  open();
  raise();
  activateWindow();
  field_->setFocus();
}

void SerialNumberDialog::vRender() {
  const QString text = QString::fromStdString(gate_.strField());
  if (field_->text() != text) field_->setText(text);
}

void SerialNumberDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    gate_.OnKeyEnter();
    vRender();
    if (!gate_.bPending()) accept();
    return;
  }
  QDialog::keyPressEvent(event);  // Escape ends in reject()
}

void SerialNumberDialog::reject() {
  if (gate_.bPending()) gate_.OnKeyEscape();
  QDialog::reject();
}

void ConnectSerialNumberDialog(CSNPromptGate& gate, SerialNumberDialog* dialog) {
  // The dialog lives as long as the window, which takes the listener away when it closes.
  gate.SetShowListener([dialog] {
    QMetaObject::invokeMethod(
        dialog, [dialog] { dialog->vOpen(); }, Qt::QueuedConnection);
  });
}

}  // namespace nvl::ui
