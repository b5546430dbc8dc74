// The "Setting Register" dialog: a thin Qt view over its state object SET_REG.  The number box
// goes to the state's handler, which enables the rows; each row's "Bytes" choice and address and
// value texts are stored in the row as they change; "Save" converts the rows and ends the dialog
// with OK, or as cancelled when a row was refused (the state shows the message).
//
// Object names: "ctl_Number", "ctl_Bytes<k>", "ctl_Address<k>", "ctl_Value<k>" (k = 1..16),
// "ctl_Save", "ctl_Cancel".
#pragma once

#include <QDialog>
#include <array>

#include "firmware/reg_settings.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace nvl::ui {

class RegSettingDialog final : public QDialog {
 public:
  // Shows `reg` as it is; RunRegSettingDialog sets it up first.
  explicit RegSettingDialog(SET_REG& reg, QWidget* parent = nullptr);

  // Sets the number box and the rows from the state.
  void vRender();

 private:
  struct RowWidgets {
    QLabel* label = nullptr;
    QComboBox* bytes = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* value = nullptr;
  };

  SET_REG& reg_;
  QLineEdit* number_ = nullptr;
  std::array<RowWidgets, REG_SETTING_MAX> rows_{};
};

// The " Reg Setting" button's dialog, shown modally over the state the main window has set up
// (CNVL720_MPToolDlg::vShowRegSettingDialog, which also discards the settings of a dialog that
// does not end with OK).  True: OK.
bool RunRegSettingDialog(SET_REG& reg, QWidget* parent);

}  // namespace nvl::ui
