#include "ui/render.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QStringList>
#include <algorithm>

namespace nvl::ui {
namespace {

// A title bar's icon, its buttons (minimise, maximise, close) and its margins, as the common
// window managers draw them.
constexpr int kTitleBarFurniture = 160;

}  // namespace

QString ControlName(int id, const char* caption) {
  if (id != 0) return QString("ctl_%1").arg(id);
  return "ctl_" + QString(caption).remove(' ');
}

QColor FromColorRef(uint32_t colour) {
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

void RenderChecked(QAbstractButton* button, bool checked) {
  if (button->isChecked() == checked) return;
  const QSignalBlocker blocker(button);
  button->setChecked(checked);
}

void RenderShown(QWidget* widget, bool shown) {
  // isHidden, not isVisible: a page that is not on screen still has its controls shown.
  if (widget->isHidden() != shown) return;
  widget->setVisible(shown);
}

void RenderCombo(QComboBox* combo, const std::vector<std::string>& entries, int selected) {
  QStringList items;
  for (const auto& entry : entries)
    items << QString::fromStdString(entry);
  QStringList shown;
  for (int i = 0; i < combo->count(); ++i)
    shown << combo->itemText(i);
  if (shown != items) {
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItems(items);
  }
  RenderIndex(combo, selected);
}

void RenderIndex(QComboBox* combo, int selected) {
  if (combo->currentIndex() == selected) return;
  const QSignalBlocker blocker(combo);
  combo->setCurrentIndex(selected);
}

void RenderEditText(QLineEdit* edit, const std::string& text) {
  const QString value = QString::fromStdString(text);
  if (edit->text() == value) return;
  const int caret = edit->cursorPosition();
  const QSignalBlocker blocker(edit);
  edit->setText(value);
  edit->setCursorPosition(std::min(caret, static_cast<int>(value.size())));
}

void RenderBarColour(QProgressBar* bar, uint32_t colour) {
  const QColor wanted = FromColorRef(colour);
  if (bar->palette().color(QPalette::Highlight) == wanted) return;
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Highlight, wanted);
  bar->setPalette(palette);
}

int TitleBarWidth(const QWidget& window) {
  QString title = window.windowTitle();
  if (title.isEmpty()) title = QGuiApplication::applicationDisplayName();
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + kTitleBarFurniture;
}

void FitTitle(QMessageBox& box) {
  // The box's own layout decides its width from the text; a spacer across its grid is the one
  // thing that widens it.
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) return;
  const int width = TitleBarWidth(box);
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace nvl::ui
