#include "ui/prompts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/sn_dlg.h"
#include "platform/clock.h"
#include "ui/render.h"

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
  if (unattended_) {
    // Nobody may be there to press OK: the box stays up for whoever comes, and the run goes on.
    if (!up_->insert(text).second) return;
    auto* box = new QMessageBox(IconOf(icon), QString::fromStdString(caption),
                                QString::fromStdString(text), QMessageBox::Ok, parent_);
    box->setObjectName("message_box");
    FitTitle(*box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    QObject::connect(box, &QObject::destroyed, [up = up_, text] { up->erase(text); });
    box->show();
    return;
  }
  QMessageBox box(IconOf(icon), QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok, parent_);
  box.setObjectName("message_box");
  FitTitle(box);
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

WindowMessageSink::WindowMessageSink(QWidget* parent, bool unattended)
    : parent_(parent), unattended_(unattended) {
  look_ = new QTimer(parent_);
  QObject::connect(look_, &QTimer::timeout, [this] { vShowPending(); });
  look_->start(kLookMs);
}

WindowMessageSink::~WindowMessageSink() {
  delete look_;
  StopWaiting();
}

void WindowMessageSink::StopWaiting() {
  std::lock_guard lock(lock_);
  gone_ = true;
  for (const auto& p : pending_) {
    std::lock_guard answer(p->m);
    p->done = true;
    p->cv.notify_all();
  }
  pending_.clear();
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
  // An unattended run's station script reads what the boxes said.
  if (unattended_) nvl::StderrMessageSink().Show(caption, text, icon);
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
    if (gone_) {
      if (!unattended_) nvl::StderrMessageSink().Show(caption, text, icon);
      return;
    }
    if (unattended_) {
      // Eight boards failing alike ask once; the worker goes on at once.
      const bool queued = std::any_of(pending_.begin(), pending_.end(),
                                      [&](const auto& p) { return p->text == text; });
      if (!queued) pending_.push_back(pending);
      return;
    }
    pending_.push_back(pending);
  }
  std::unique_lock answer(pending->m);
  while (!pending->done) {
    pending->cv.wait_for(answer, kStopLookMs);
    // The box stays for the operator to read; a stopped worker, or one nobody will answer, goes on.
    if (nvl::Clock::StopRequested() || gone_) return;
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
  // What a scan must hold, and why the last one was refused: the field is emptied for the next
  // scan, so without them a short scan would vanish unexplained.
  wanted_ = new QLabel(this);
  wanted_->setObjectName("sn_wanted");
  wanted_->setWordWrap(true);
  refusal_ = new QLabel(this);
  refusal_->setObjectName("sn_refusal");
  refusal_->setWordWrap(true);
  QPalette red = refusal_->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  refusal_->setPalette(red);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(wanted_);
  layout->addWidget(label);
  layout->addWidget(field_);
  layout->addWidget(refusal_);
  setMinimumWidth(TitleBarWidth(*this) + fontMetrics().averageCharWidth() * 10);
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
  wanted_->setText(QString::fromStdString(CSNDlg::strWanted()));
  const QString refusal = QString::fromStdString(gate_.strRefusal());
  refusal_->setText(refusal);
  refusal_->setVisible(!refusal.isEmpty());
  // A reason shown or cleared changes the height the wrapped lines need; a shown dialog does
  // not follow by itself, and a window manager then cuts lines off.
  if (isVisible()) {
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    if (needed != height()) resize(width(), needed);
  }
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
