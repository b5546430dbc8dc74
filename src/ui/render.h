// What the page widgets share when they render a state object: object names, and setters that
// touch a widget only when the state differs from what it shows, without feeding the change back
// to the state's handlers (vRender runs on every tick of timer 1).
#pragma once

#include <QColor>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QWidget;

namespace nvl::ui {

// "ctl_<id>", or "ctl_<caption without spaces>" for a control without id (0).
QString ControlName(int id, const char* caption);
// A colour of the state objects (0x00BBGGRR).
QColor FromColorRef(uint32_t colour);

void RenderChecked(QAbstractButton* button, bool checked);
void RenderShown(QWidget* widget, bool shown);
// The entries and the selection (-1: none).
void RenderCombo(QComboBox* combo, const std::vector<std::string>& entries, int selected);
// The selection alone (-1: none).
void RenderIndex(QComboBox* combo, int selected);
// The text; when it changes the caret stays where it was, clamped to the new text.
void RenderEditText(QLineEdit* edit, const std::string& text);
// The bar's filled part in the state's colour (0x00BBGGRR).
void RenderBarColour(QProgressBar* bar, uint32_t colour);

// The width a top-level window needs for its title to show whole in its title bar: the title
// (the application's name when it has none, as the window manager then shows) in a bold
// application font, and room for the window manager's icon and buttons.
int TitleBarWidth(const QWidget& window);
// A message box at least as wide as its title needs (a box sizes itself to its text alone, and
// a short text would cut the title to "nvl7...").
void FitTitle(QMessageBox& box);

}  // namespace nvl::ui
