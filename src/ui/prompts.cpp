#include "ui/prompts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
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
constexpr int kLookMs = 20;  // how often the window thread looks for workers' questions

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

// One worker's box and its answer.
struct WindowMessageSink::Pending {
  std::string caption;
  std::string text;
  nvl::MessageIcon icon;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

WindowMessageSink::WindowMessageSink(QWidget* parent) : parent_(parent) {
  look_ = new QTimer(parent_);
  QObject::connect(look_, &QTimer::timeout, [this] { vShowPending(); });
  look_->start(kLookMs);
}

WindowMessageSink::~WindowMessageSink() {
  delete look_;
  // Workers still waiting go on.
  std::lock_guard lock(lock_);
  for (const auto& p : pending_) {
    std::lock_guard answer(p->m);
    p->done = true;
    p->cv.notify_all();
  }
}

void WindowMessageSink::vShowPending() {
  for (;;) {
    std::shared_ptr<Pending> next;
    {
      std::lock_guard lock(lock_);
      if (pending_.empty()) return;
      next = pending_.front();
      pending_.pop_front();
    }
    ShowHere(next->caption, next->text, next->icon);
    std::lock_guard answer(next->m);
    next->done = true;
    next->cv.notify_all();
  }
}

void WindowMessageSink::Show(const std::string& caption, const std::string& text,
                             nvl::MessageIcon icon) {
  // Without a parent (start-up, before the window exists) the boxes belong to the application's
  // thread.
  const QThread* home =
      parent_ != nullptr ? parent_->thread() : QCoreApplication::instance()->thread();
  if (QThread::currentThread() == home) {
    ShowHere(caption, text, icon);
    return;
  }
  auto pending = std::make_shared<Pending>();
  pending->caption = caption;
  pending->text = text;
  pending->icon = icon;
  {
    std::lock_guard lock(lock_);
    pending_.push_back(pending);
  }
  std::unique_lock answer(pending->m);
  while (!pending->done) {
    pending->cv.wait_for(answer, kStopLookMs);
    if (nvl::Clock::StopRequested()) return;  // the box stays queued; the stopped worker goes on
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
  auto* look = new QTimer(this);
  connect(look, &QTimer::timeout, this, [this] {
    if (gate_.bPending() && !isVisible()) vOpen();
  });
  look->start(kLookMs);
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

}  // namespace nvl::ui
