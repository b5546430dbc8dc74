/*
 * Shared setters for the page widgets: each compares the control's current value with the wanted
 * one and returns early on a match, otherwise changing it under a QSignalBlocker so no render
 * reaches the control's own handlers.
 */
#include "ui/control_render.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStringList>

namespace nvl::ui {

QString ControlName(int id, const char* caption) {
  if (id != 0) return QString("ctl_%1").arg(id);
  // For example, id 0 and caption "Ext Set" give "ctl_ExtSet"; only spaces are removed.
  return "ctl_" + QString(caption).remove(' ');
}

void RenderChecked(QAbstractButton& box, bool checked) {
  if (box.isChecked() == checked) return;
  const QSignalBlocker block(&box);
  box.setChecked(checked);
}

void RenderText(QLineEdit& edit, const std::string& text) {
  const QString shown = QString::fromStdString(text);
  if (edit.text() == shown) return;
  const QSignalBlocker block(&edit);
  edit.setText(shown);
}

void RenderItems(QComboBox& combo, const std::vector<std::string>& items) {
  QStringList list;
  for (const std::string& item : items)
    list << QString::fromStdString(item);
  QStringList shown;
  for (int i = 0; i < combo.count(); ++i)
    shown << combo.itemText(i);
  if (shown == list) return;
  const QSignalBlocker block(&combo);
  combo.clear();
  combo.addItems(list);
}

void RenderIndex(QComboBox& combo, int index) {
  if (combo.currentIndex() == index) return;
  const QSignalBlocker block(&combo);
  combo.setCurrentIndex(index);
}

}  // namespace nvl::ui
