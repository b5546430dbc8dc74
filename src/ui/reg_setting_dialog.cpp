/*
 * Builds the register-setting dialog as a view over a SET_REG it does not own. Edits in the number
 * box go to the state's handler, then vRender copies the whole state back into the widgets. Each
 * row's combo and hex boxes write straight into their row of reg_.m_Rows. Save asks the state to
 * convert the rows and ends the dialog accepted or rejected by its answer. RunRegSettingDialog
 * runs it modally.
 */
#include "ui/reg_setting_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <initializer_list>

#include "ui/render.h"

namespace nvl::ui {
namespace {

// The address and value boxes turn typed letters into upper case.
class UpperCase final : public QValidator {
 public:
  using QValidator::QValidator;
  // Always returns Acceptable, so no typed character is refused; only its case changes, so "a1f"
  // becomes "A1F".
  State validate(QString& input, int& /*pos*/) const override {
    input = input.toUpper();
    return Acceptable;
  }
};

// The length limit comes from REG_EDIT_TEXT_MAX; the validator passed in is the dialog's one
// shared UpperCase, not a copy per box.
QLineEdit* HexBox(const QString& name, QValidator* upper, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(static_cast<int>(REG_EDIT_TEXT_MAX));
  edit->setValidator(upper);
  return edit;
}

}  // namespace

RegSettingDialog::RegSettingDialog(SET_REG& reg, QWidget* parent) : QDialog(parent), reg_(reg) {
  setWindowTitle("Setting Register");
  number_ = new QLineEdit(this);
  number_->setObjectName(ControlName(0, "Number"));
  // The number box takes digits only.
  number_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), number_));
  connect(number_, &QLineEdit::textEdited, this, [this](const QString& text) {
    reg_.OnEnChangeEditNumber(text.toStdString());
    vRender();
  });

  // One validator, owned by the dialog, serves all the address and value boxes.
  auto* upper = new UpperCase(this);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Bytes", this), 0, 1);
  grid->addWidget(new QLabel("Address", this), 0, 2);
  grid->addWidget(new QLabel("Value", this), 0, 3);
  // The lambdas hold references into reg_.m_Rows, so reg_ must outlive the dialog; typed text
  // reaches the state without a vRender.
  for (int k = 0; k < REG_SETTING_MAX; ++k) {
    RegSettingRow& row = reg_.m_Rows[k];
    RowWidgets& w = rows_[static_cast<size_t>(k)];
    w.label = new QLabel(QString::number(k + 1), this);
    w.bytes = new QComboBox(this);
    w.bytes->setObjectName(QString("ctl_Bytes%1").arg(k + 1));
    // The row stores the combo's index, not the byte count: choosing "4" stores 2.
    w.bytes->addItems({"1", "2", "4"});
    w.address = HexBox(QString("ctl_Address%1").arg(k + 1), upper, this);
    w.value = HexBox(QString("ctl_Value%1").arg(k + 1), upper, this);
    connect(w.bytes, &QComboBox::currentIndexChanged, this,
            [&row](int index) { row.nBytesIndex = index; });
    connect(w.address, &QLineEdit::textEdited, this,
            [&row](const QString& text) { row.strAddress = text.toStdString(); });
    connect(w.value, &QLineEdit::textEdited, this,
            [&row](const QString& text) { row.strValue = text.toStdString(); });
    grid->addWidget(w.label, k + 1, 0);
    grid->addWidget(w.bytes, k + 1, 1);
    grid->addWidget(w.address, k + 1, 2);
    grid->addWidget(w.value, k + 1, 3);
  }

  auto* save = new QPushButton("Save", this);
  save->setObjectName(ControlName(0, "Save"));
  save->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName(ControlName(0, "Cancel"));
  // A refused Save closes the dialog as cancelled rather than leaving it open for correction.
  connect(save, &QPushButton::clicked, this, [this] {
    if (reg_.OnBnClickedSave()) {
      accept();
    } else {
      reject();
    }
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Number of Register : ", this));
  top->addWidget(number_);
  top->addStretch();
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(save);
  bottom->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(grid);
  layout->addLayout(bottom);
  // Fills the widgets from the state as it stands, including which rows are enabled.
  vRender();
}

void RegSettingDialog::vRender() {
  RenderEditText(number_, reg_.m_strNumberText);
  for (int k = 0; k < REG_SETTING_MAX; ++k) {
    const RegSettingRow& row = reg_.m_Rows[k];
    const RowWidgets& w = rows_[static_cast<size_t>(k)];
    // A row's label is disabled with its inputs, so rows beyond the number entered look inactive.
    for (QWidget* control : std::initializer_list<QWidget*>{w.label, w.bytes, w.address, w.value})
      control->setEnabled(row.bEnabled);
    RenderIndex(w.bytes, row.nBytesIndex);
    RenderEditText(w.address, row.strAddress);
    RenderEditText(w.value, row.strValue);
  }
}

bool RunRegSettingDialog(SET_REG& reg, QWidget* parent) {
  RegSettingDialog dialog(reg, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace nvl::ui
