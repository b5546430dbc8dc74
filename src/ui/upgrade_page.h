// The Upgrade page: Qt widgets over the page's state in Upgrade (firmware/upgrade.h).  The state
// holds the firmware list, the two check boxes and the enabling; the widgets render it and
// forward the operator's choices to its handlers.  The state has no control ids for this page,
// so the object names are "ctl_<Caption without spaces>" ("ctl_FirmwareList" for the list).
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <utility>

class QCheckBox;
class QComboBox;
class QPushButton;
class Upgrade;

namespace nvl::ui {

class UpgradePage final : public QWidget {
 public:
  // Asks the operator for a firmware file; an empty text when cancelled.
  using Browser = std::function<QString()>;

  explicit UpgradePage(Upgrade& upgrade, QWidget* parent = nullptr);

  // Sets every widget from the state (also called by the main window's tick).
  void vRender();
  // Replaces the file dialog behind "Firmware Browser" (tests).
  void vSetBrowser(Browser browser) { browser_ = std::move(browser); }
  // "Firmware Info" is the main window's operation: the page only forwards the click.
  void vSetFirmwareInfoHandler(std::function<void()> handler) { info_ = std::move(handler); }

 private:
  Upgrade& upgrade_;
  Browser browser_;
  std::function<void()> info_;
  QComboBox* firmware_ = nullptr;
  QPushButton* browse_ = nullptr;
  QPushButton* info_button_ = nullptr;
  QPushButton* upgrade_button_ = nullptr;
  QCheckBox* update_enable_ = nullptr;
  QCheckBox* check_enable_ = nullptr;
};

}  // namespace nvl::ui
