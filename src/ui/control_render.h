// What the page widgets share: the controls' object names, and setting a Qt control from a state
// value.  A value is set with the control's signals blocked (so it is never fed back to a
// handler) and only when it differs, because the views render on every tick of timer 1 and must
// not reset what the operator is doing.
#pragma once

#include <QString>
#include <string>
#include <vector>

class QAbstractButton;
class QComboBox;
class QLineEdit;

namespace nvl::ui {

// "ctl_<id>", or "ctl_<caption without spaces>" for a control without id (0).
QString ControlName(int id, const char* caption);

void RenderChecked(QAbstractButton& box, bool checked);
void RenderText(QLineEdit& edit, const std::string& text);
void RenderItems(QComboBox& combo, const std::vector<std::string>& items);
// -1 clears the selection.
void RenderIndex(QComboBox& combo, int index);

}  // namespace nvl::ui
