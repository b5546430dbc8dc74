// The device settings page (the main window's first tab): a thin Qt view over its state object
// PageDevice.  Every enabling rule, typing rule and message is the state object's; the widgets
// render its controls and forward the operator's clicks, choices and typing to its handlers, then
// render again.  Object names are "ctl_<control id>" ("ctl_ExtSet" for the button without id).
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/page_device.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace nvl::ui {

class DevicePage final : public QWidget {
 public:
  explicit DevicePage(PageDevice& page, QWidget* parent = nullptr);

  // Sets every control from the state (also called on every tick of timer 1).
  void vRender();

  // The firmware browser: returns the chosen file, empty when cancelled.  Tests put a path in
  // its place; by default it is the open-file dialog.
  void vSetBrowser(std::function<std::string()> browse) { browse_ = std::move(browse); }

 private:
  QCheckBox* Check(CheckBoxState& state, std::function<void(bool)> clicked);
  QPushButton* Button(ButtonState& state, std::function<void()> clicked);
  QComboBox* Combo(ComboState& state, std::function<void(int)> selected);
  QLineEdit* Edit(EditState& state, std::function<void(const std::string&, TextSel)> edited);
  QWidget* BuildFirmwareGroup();
  QWidget* BuildConfigRomGroup();
  QWidget* BuildTestGroup();
  QWidget* BuildStationGroup();
  QWidget* BuildExternalGroup();

  PageDevice& page_;
  std::function<std::string()> browse_;
  QGroupBox* external_ = nullptr;
  // One per control: sets the control from its state.
  std::vector<std::function<void()>> renders_;
};

}  // namespace nvl::ui
