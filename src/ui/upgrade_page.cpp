/*
 * Builds the Upgrade page's firmware group and keeps it in step with the Upgrade state. Each
 * widget's signal forwards to one Upgrade handler, or to the browser and info callbacks, then
 * calls vRender so the widgets show what the handler changed. vRender sets the list, the check
 * marks and the enabling from the state's fields, through helpers that leave unchanged widgets
 * alone and block their signals.
 */
#include "ui/upgrade_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <initializer_list>

#include "firmware/upgrade.h"
#include "ui/render.h"

namespace nvl::ui {
namespace {

// A widget constructed from its caption and named with id 0, so "Firmware Info" becomes
// "ctl_FirmwareInfo".
template <typename W>
W* Control(const char* caption, QWidget* parent) {
  auto* w = new W(caption, parent);
  w->setObjectName(ControlName(0, caption));
  return w;
}

}  // namespace

UpgradePage::UpgradePage(Upgrade& upgrade, QWidget* parent) : QWidget(parent), upgrade_(upgrade) {
  // The default browser; vSetBrowser replaces it before any click when a file dialog must not
  // open.
  browser_ = [this] {
    return QFileDialog::getOpenFileName(this, "Firmware Browser", QString(),
                                        "Firmware (*.bin);;All files (*)");
  };
  auto* group = new QGroupBox("Firmware", this);
  firmware_ = new QComboBox(group);
  // The list has no caption, so it cannot go through Control and is named here.
  firmware_->setObjectName("ctl_FirmwareList");
  // Lets the list shrink below its longest entry, so a long firmware name does not widen the page.
  firmware_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  browse_ = Control<QPushButton>("Firmware Browser", group);
  info_button_ = Control<QPushButton>("Firmware Info", group);
  upgrade_button_ = Control<QPushButton>("Firmware Upgrade", group);
  update_enable_ = Control<QCheckBox>("FW Update Enable", group);
  check_enable_ = Control<QCheckBox>("FW Check Enable", group);

  auto* file_row = new QHBoxLayout;
  file_row->addWidget(firmware_, 1);
  file_row->addWidget(browse_);
  file_row->addWidget(info_button_);
  auto* action_row = new QHBoxLayout;
  action_row->addWidget(update_enable_);
  action_row->addWidget(check_enable_);
  action_row->addStretch();
  action_row->addWidget(upgrade_button_);
  auto* inner = new QVBoxLayout(group);
  inner->addLayout(file_row);
  inner->addLayout(action_row);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addStretch();

  // activated fires only on the operator's choice, not on setCurrentIndex, so RenderCombo's
  // selection does not loop back into the handler.
  connect(firmware_, &QComboBox::activated, this, [this](int index) {
    upgrade_.OnCbnSelchangeComboFirmware(index);
    vRender();
  });
  connect(browse_, &QPushButton::clicked, this, [this] {
    // A cancelled dialog gives an empty text, which goes to the handler as it is.
    upgrade_.OnBnClickedButtonFirmwareBrowse(browser_().toStdString());
    vRender();
  });
  connect(info_button_, &QPushButton::clicked, this, [this] {
    // Without a handler set, the click only re-renders.
    if (info_) info_();
    vRender();
  });
  connect(upgrade_button_, &QPushButton::clicked, this, [this] {
    upgrade_.OnBnClickedButtonFirmwareUpgrade();
    vRender();
  });
  connect(update_enable_, &QCheckBox::clicked, this, [this](bool checked) {
    upgrade_.OnBnClickedFWUpdateEnable(checked);
    vRender();
  });
  connect(check_enable_, &QCheckBox::clicked, this, [this](bool checked) {
    upgrade_.OnBnClickedFWCheckEnable(checked);
    vRender();
  });
  vRender();
}

void UpgradePage::vRender() {
  // RenderCombo rebuilds the entries only when their texts differ, then sets the selection.
  RenderCombo(firmware_, upgrade_.m_FirmwareList, upgrade_.m_nComboSel);
  RenderChecked(update_enable_, upgrade_.m_bUpdateChecked);
  RenderChecked(check_enable_, upgrade_.m_bCheckChecked);
  // The list and the three buttons share one enabling flag, the two check boxes another.
  for (QWidget* w :
       std::initializer_list<QWidget*>{firmware_, browse_, info_button_, upgrade_button_})
    w->setEnabled(upgrade_.m_bFWControlsEnabled);
  update_enable_->setEnabled(upgrade_.m_bCheckBoxesEnabled);
  check_enable_->setEnabled(upgrade_.m_bCheckBoxesEnabled);
}

}  // namespace nvl::ui
