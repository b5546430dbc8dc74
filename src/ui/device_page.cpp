/*
 * Builds the device settings tab from PageDevice's control states. Each Check, Button, Combo or
 * Edit call creates a widget, connects the operator's action to a PageDevice handler followed by a
 * full vRender, and appends a closure to renders_ that sets the widget from its state. The
 * constructor builds every group first and only then renders, because vRender walks renders_ and
 * uses external_, which the group builders fill in. Edits keep an EditView so that a tick rewrites
 * the text and caret only when the state moved them.
 */
#include "ui/device_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <memory>

#include "platform/program_paths.h"
#include "ui/render.h"

namespace nvl::ui {
namespace {

// Two filter entries separated by ";;"; the dialog preselects the first.
constexpr const char* kFirmwareFilter = "Firmware (*.bin);;All files (*)";

// The caret selection the edit holds, in characters (Qt's positions, one per typed character).
TextSel SelectionOf(const QLineEdit& edit) {
  if (!edit.hasSelectedText()) {
    // With nothing selected both ends sit at the caret, so for "abc" with the caret after 'b' this
    // gives {2, 2}.
    const auto caret = static_cast<size_t>(edit.cursorPosition());
    return {caret, caret};
  }
  return {static_cast<size_t>(edit.selectionStart()), static_cast<size_t>(edit.selectionEnd())};
}

void Select(QLineEdit& edit, TextSel sel) {
  const auto length = static_cast<size_t>(edit.text().size());
  // Both ends are clamped to the current text, so a selection kept for a longer text still lands
  // inside it; for text "12" and {5, 7}, both become 2 and the caret goes to the end.
  const int start = static_cast<int>(std::min(sel.nStart, length));
  const int end = static_cast<int>(std::min(sel.nEnd, length));
  if (start == end) {
    edit.setCursorPosition(start);
  } else {
    // setSelection takes a start and a length: {1, 3} becomes setSelection(1, 2).
    edit.setSelection(start, end - start);
  }
}

// An edit and the text and caret of its state that were last put into it.  They are put in again
// only when the state changed them (or right after the operator typed, since the handler may have
// cut or refused the text), so a tick leaves the operator's caret where it is.
struct EditView {
  // Not owned: the widget belongs to the page, and the state is a PageDevice member that must
  // outlive the page.
  QLineEdit* widget;
  const EditState* state;
  // These start empty, so an empty state text with the default selection skips the first write,
  // which leaves the new edit as it already is.
  std::string text{};
  TextSel sel{};
};

// Enabled and read-only are set on every call; the text and selection only when they changed or
// after typing.
void RenderEdit(EditView& view, bool after_typing) {
  const EditState& state = *view.state;
  QLineEdit& edit = *view.widget;
  edit.setEnabled(state.bEnabled);
  edit.setReadOnly(state.bReadOnly);
  if (!after_typing && state.strText == view.text && state.sel == view.sel) return;
  view.text = state.strText;
  view.sel = state.sel;
  RenderEditText(&edit, state.strText);
  // The selection is applied after the text so that Select clamps it against the new length.
  if (SelectionOf(edit) == state.sel) return;
  const QSignalBlocker block(&edit);
  Select(edit, state.sel);
}

// One line of a group's controls, packed to the left.
void AddLine(QVBoxLayout* lines, std::initializer_list<QWidget*> controls) {
  // The new row layout becomes owned by lines through addLayout; the trailing stretch pushes the
  // controls to the left.
  auto* line = new QHBoxLayout;
  for (QWidget* control : controls)
    line->addWidget(control);
  line->addStretch();
  lines->addLayout(line);
}

}  // namespace

DevicePage::DevicePage(PageDevice& page, QWidget* parent) : QWidget(parent), page_(page) {
  // Read through browse_ at click time, so a browser swapped in with vSetBrowser after
  // construction is the one used; an empty path comes back when the dialog is cancelled.
  browse_ = [this] {
    return QFileDialog::getOpenFileName(this, "Firmware Browser",
                                        QString::fromStdString(ProgramDir()), kFirmwareFilter)
        .toStdString();
  };
  // Two columns, so that the page leaves the window's height to the result list: the firmware
  // and configuration ROM settings, and the tests, the station and debug mode's group.
  auto* left = new QVBoxLayout;
  left->addWidget(BuildFirmwareGroup());
  left->addWidget(BuildConfigRomGroup());
  left->addStretch();
  auto* right = new QVBoxLayout;
  right->addWidget(BuildTestGroup());
  right->addWidget(BuildStationGroup());
  right->addWidget(BuildExternalGroup());
  right->addStretch();
  auto* layout = new QHBoxLayout(this);
  // Equal stretch factors give the two columns the same width.
  layout->addLayout(left, 1);
  layout->addLayout(right, 1);
  // Must come after the Build calls: before them renders_ is empty and external_ is null.
  vRender();
}

void DevicePage::vRender() {
  for (const auto& render : renders_)
    render();
  // isHidden() equal to "shown" means the group is in the wrong state; for shown true and hidden
  // true it calls setVisible(true), and when they already agree nothing is touched on the tick.
  if (external_->isHidden() == page_.m_bExternalGroupShown)
    external_->setVisible(page_.m_bExternalGroupShown);
}

// --- controls bound to their state ---

QCheckBox* DevicePage::Check(CheckBoxState& state, std::function<void(bool)> clicked) {
  auto* box = new QCheckBox(state.pszCaption, this);
  box->setObjectName(ControlName(state.nId, state.pszCaption));
  // clicked is emitted for the operator's clicks, not for setChecked, so rendering does not call
  // the handler.
  connect(box, &QCheckBox::clicked, this, [this, clicked = std::move(clicked)](bool checked) {
    clicked(checked);
    // Rendering right after the handler shows the rules the click changed at once, instead of on
    // the next tick.
    vRender();
  });
  // The closure keeps a reference to the PageDevice member, valid as long as page_ lives.
  renders_.push_back([box, &state] {
    RenderChecked(box, state.bChecked);
    box->setEnabled(state.bEnabled);
  });
  return box;
}

QPushButton* DevicePage::Button(ButtonState& state, std::function<void()> clicked) {
  auto* button = new QPushButton(state.pszCaption, this);
  button->setObjectName(ControlName(state.nId, state.pszCaption));
  connect(button, &QPushButton::clicked, this, [this, clicked = std::move(clicked)] {
    clicked();
    vRender();
  });
  renders_.push_back([button, &state] { button->setEnabled(state.bEnabled); });
  return button;
}

QComboBox* DevicePage::Combo(ComboState& state, std::function<void(int)> selected) {
  auto* combo = new QComboBox(this);
  // A combo has no caption, so its name comes from the id alone.
  combo->setObjectName(ControlName(state.nId, ""));
  // Unlike clicked, currentIndexChanged is also emitted when code changes the index, so the
  // handler sees any change not made under a signal blocker.
  connect(combo, &QComboBox::currentIndexChanged, this,
          [this, selected = std::move(selected)](int index) {
            selected(index);
            vRender();
          });
  renders_.push_back([combo, &state] {
    RenderCombo(combo, state.entries, state.nSel);
    combo->setEnabled(state.bEnabled);
  });
  return combo;
}

QLineEdit* DevicePage::Edit(EditState& state,
                            std::function<void(const std::string&, TextSel)> edited) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(ControlName(state.nId, ""));
  // A limit of 0 leaves both the length and the width unbounded.
  if (state.nLimit > 0) {
    const int limit = static_cast<int>(state.nLimit);
    edit->setMaxLength(limit);
    // As wide as the field's characters (and a caret's room), so a short field looks short.
    edit->setMaximumWidth(edit->fontMetrics().horizontalAdvance(QString(limit + 2, 'W')) + 8);
  }
  // Shared between the typing handler and the render closure, so both see the same last-written
  // text and selection.
  auto view = std::make_shared<EditView>(EditView{edit, &state});
  // textEdited fires only for the operator's edits, not for setText, so writing the state's text
  // back does not loop.
  connect(edit, &QLineEdit::textEdited, this,
          [this, view, edited = std::move(edited)](const QString& text) {
            // Read after Qt applied the keystroke, so the handler gets the caret as it is after
            // typing.
            edited(text.toStdString(), SelectionOf(*view->widget));
            // Forced, because the handler may have cut or refused the text; this also records what
            // is now shown in the view.
            RenderEdit(*view, true);
            vRender();
          });
  renders_.push_back([view] { RenderEdit(*view, false); });
  return edit;
}

// --- the groups ---

QWidget* DevicePage::BuildFirmwareGroup() {
  // The handler lambdas capture this reference, so PageDevice must outlive the widgets.
  PageDevice& p = page_;
  auto* group = new QGroupBox("Firmware", this);
  auto* lines = new QVBoxLayout(group);
  auto* first = new QHBoxLayout;
  first->addWidget(Check(p.m_chkFWUpdateEnable, [&p](bool c) { p.OnBnClickedFWUpdateEnable(c); }));
  // Stretch 1 gives the firmware list the row's spare width.
  first->addWidget(Combo(p.m_cbFW, [&p](int i) { p.OnCbnSelchangeComboFW(i); }), 1);
  first->addWidget(Button(p.m_btnFWBrowse, [&p, this] { p.OnBnClickedButtonFWBrowse(browse_()); }));
  first->addWidget(Button(p.m_btnFWInfo, [&p] { p.OnBnClickedButtonFWInfo(); }));
  lines->addLayout(first);
  AddLine(lines, {Check(p.m_chkFWCheckEnable, [&p](bool c) { p.OnBnClickedFWCheckEnable(c); })});
  return group;
}

QWidget* DevicePage::BuildConfigRomGroup() {
  PageDevice& p = page_;
  auto* group = new QGroupBox("Configuration ROM", this);
  auto* lines = new QVBoxLayout(group);
  AddLine(lines, {Check(p.m_chkSubSys, [&p](bool c) { p.OnBnClickedSubSysEnable(c); }),
                  new QLabel("SVID", group),
                  Edit(p.m_editSVID,
                       [&p](const std::string& t, TextSel s) { p.OnEnChangeEditMainSVID(t, s); }),
                  new QLabel("SSID", group),
                  Edit(p.m_editSSID,
                       [&p](const std::string& t, TextSel s) { p.OnEnChangeEditMainSSID(t, s); })});
  AddLine(lines, {Check(p.m_chkPciSpeed, [&p](bool c) { p.OnBnClickedCheckPcispeedenable(c); }),
                  new QLabel("Max", group),
                  Combo(p.m_cbPcieSpeed, [&p](int i) { p.OnCbnSelchangeComboPcieSpeed(i); })});
  AddLine(lines, {Check(p.m_chkCustInfo, [&p](bool c) { p.OnBnClickedCheckCustInfoEnable(c); }),
                  new QLabel("Customer Information (MAX 31)", group),
                  Edit(p.m_editCustInfo, [&p](const std::string& t, TextSel s) {
                    p.OnEnChangeEditMainCustInfo(t, s);
                  })});
  AddLine(lines, {Check(p.m_chkManualSetting, [&p](bool c) { p.OnBnCheckManualSetingEnable(c); }),
                  Button(p.m_btnRegSetting, [&p] { p.OnBnClickedButtonRegSetting(); })});
  return group;
}

QWidget* DevicePage::BuildTestGroup() {
  PageDevice& p = page_;
  auto* group = new QGroupBox("Function Test", this);
  auto* lines = new QVBoxLayout(group);
  AddLine(lines, {Check(p.m_chkUSB20, [&p](bool c) { p.OnBnClickedCheckMainUSB20(c); }),
                  Check(p.m_chkUSB30, [&p](bool c) { p.OnBnClickedCheckMainUSB30(c); }),
                  Check(p.m_chkUSB31, [&p](bool c) { p.OnBnClickedCheckMainUSB31(c); }),
                  Check(p.m_chkPort1, [&p](bool c) { p.OnBnClickedCheckMainPort1(c); }),
                  Check(p.m_chkPort2, [&p](bool c) { p.OnBnClickedCheckMainPort2(c); }),
                  new QLabel("Time Out(ms)", group),
                  Edit(p.m_editTimeOut, [&p](const std::string& t, TextSel s) {
                    p.OnEnChangeEditMainTimeOut(t, s);
                  })});
  AddLine(lines,
          {Check(p.m_chkSignalLineTest, [&p](bool c) { p.OnBnClickedSignalLineTestEnable(c); }),
           Check(p.m_chkFixtureTest, [&p](bool c) { p.OnBnClickedCheckMainFixturetest(c); })});
  return group;
}

QWidget* DevicePage::BuildStationGroup() {
  PageDevice& p = page_;
  auto* group = new QGroupBox("Station", this);
  auto* lines = new QVBoxLayout(group);
  AddLine(lines,
          {Check(p.m_chkParallelBoards, [&p](bool c) { p.OnBnClickedCheckParallelBoards(c); })});
  return group;
}

// The debug-mode group, shown only while the state shows it.
QWidget* DevicePage::BuildExternalGroup() {
  PageDevice& p = page_;
  // Kept in external_ so that vRender can show and hide the whole group; it has no title.
  external_ = new QGroupBox(this);
  auto* lines = new QVBoxLayout(external_);
  AddLine(lines, {Check(p.m_chkExternal, [&p](bool c) { p.OnBnClickedCheckExternalEnable(c); }),
                  Button(p.m_btnExtSet, [&p] { p.OnBnClickedButtonExtSet(); })});
  AddLine(lines, {Check(p.m_chkBatteryCharge, [&p](bool c) { p.OnBnCheckBatteryChargeEnable(c); }),
                  Check(p.m_chkBatteryPortA, [&p](bool c) { p.OnBnClickedCheckBatteryPortA(c); }),
                  Check(p.m_chkBatteryPortB, [&p](bool c) { p.OnBnClickedCheckBatteryPortB(c); })});
  AddLine(lines,
          {Check(p.m_chkDisablePort, [&p](bool c) { p.OnBnClickedCheckMainDisableEnable(c); }),
           Check(p.m_chkDisablePortA, [&p](bool c) { p.OnBnClickedCheckDisablePortA(c); }),
           Check(p.m_chkDisablePortB, [&p](bool c) { p.OnBnClickedCheckDisablePortB(c); })});
  AddLine(lines,
          {Check(p.m_chkDriving, [&p](bool c) { p.OnBnCheckHighSpeedCurDrivingEnable(c); }),
           new QLabel("Port A", external_),
           Edit(p.m_editDrivingA, [&p](const std::string& t,
                                       TextSel s) { p.OnEnChangeEditMainHSCURDRIVING_A(t, s); }),
           new QLabel("Port B", external_),
           Edit(p.m_editDrivingB, [&p](const std::string& t,
                                       TextSel s) { p.OnEnChangeEditMainHSCURDRIVING_B(t, s); }),
           new QLabel("(HEX 0-7)", external_)});
  // Returned so that the constructor places it in the right column like the other groups.
  return external_;
}

}  // namespace nvl::ui
