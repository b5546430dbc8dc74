/*
 * Builds the Test page's widgets from tables of controls and handlers, and repaints them from the
 * FunTestPage state. Every widget is stored in controls_ at its TestCtl index and named from the
 * state's id and caption. Each signal handler calls the state's handler and then vRender, so the
 * view catches up with whatever that handler changed, other controls included. vRender compares
 * before it writes through the render helpers, so running it on every tick leaves unchanged
 * widgets alone and feeds nothing back into the handlers. The two port icons are pixmaps drawn
 * once and shared by all icon labels.
 */
#include "ui/test_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <initializer_list>

#include "ui/render.h"

namespace nvl::ui {
namespace {

// A check box and its handler.
struct Box {
  // The TestCtl index under which the box is registered and named.
  TestCtl ctl;
  // Called with the box's new checked state after each click by the operator.
  void (FunTestPage::*handler)(bool);
};
// Each entry becomes one check box; where it sits on the page is set by the group calls further
// down, not by this order.
constexpr Box kOptionBoxes[] = {{TestCtl::kUsb20, &FunTestPage::OnBnClickedCheckUsb20},
                                {TestCtl::kUsb30, &FunTestPage::OnBnClickedCheckUsb30},
                                {TestCtl::kUsb31, &FunTestPage::OnBnClickedCheckUsb31},
                                {TestCtl::kPort1, &FunTestPage::OnBnClickedCheckPort1},
                                {TestCtl::kPort2, &FunTestPage::OnBnClickedCheckPort2}};

// A test of the page: its enable box and its button (whose handler returns false when refused).
struct PageTest {
  Box enable;
  TestCtl button;
  bool (FunTestPage::*run)();
};
// Each test becomes one row of the Tests grid, in this order: enable box in column 0, button in
// column 1.
constexpr PageTest kPageTests[] = {
    {{TestCtl::kSignalLineEnable, &FunTestPage::OnBnClickedSignalLineTestEnable},
     TestCtl::kSignalLineButton,
     &FunTestPage::OnBnClickedButtonSignalLineTest},
    {{TestCtl::kFixtureEnable, &FunTestPage::OnBnClickedCheckFixtureTest},
     TestCtl::kFixtureButton,
     &FunTestPage::OnBnClickedButtonFixtureTest},
    {{TestCtl::kTerminationEnable, &FunTestPage::OnBnClickedTerminationTestEnable},
     TestCtl::kTerminationButton,
     &FunTestPage::OnBnClickedButtonTerminalTest},
    {{TestCtl::kLoopbackEnable, &FunTestPage::OnBnClickedLoopBackTestEnable},
     TestCtl::kLoopbackButton,
     &FunTestPage::OnBnClickedButtonLoopBackTest}};

constexpr int kIconSize = 16;

// A port status icon: a green disc for a connected port, a grey ring otherwise.
QPixmap DrawIcon(bool connected) {
  // The transparent fill leaves the corners outside the disc see-through on any background.
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Inset by 2 px on each side, a 12 px circle, so even the 2 px grey pen stays inside the 16 px
  // pixmap.
  const QRectF disc(2, 2, kIconSize - 4, kIconSize - 4);
  if (connected) {
    painter.setPen(QPen(QColor(0, 110, 40), 1));
    painter.setBrush(QColor(0, 180, 60));
  } else {
    painter.setPen(QPen(QColor(150, 150, 150), 2));
    painter.setBrush(Qt::NoBrush);
  }
  painter.drawEllipse(disc);
  return pixmap;
}

}  // namespace

TestPage::TestPage(FunTestPage& page, QWidget* parent)
    : QWidget(parent), page_(page), connected_(DrawIcon(true)), not_connected_(DrawIcon(false)) {
  // vRender dereferences every entry of controls_, so each TestCtl needs a widget registered
  // through this lambda before the first vRender.
  const auto named = [&](TestCtl c, QWidget* w) {
    w->setObjectName(ControlName(page_.Control(c).nId, page_.Control(c).szCaption));
    controls_[static_cast<size_t>(c)] = w;
  };
  const auto caption = [&](TestCtl c) { return QString(page_.Control(c).szCaption); };

  // Captures b by value in the slot, since the Box lives only as long as this loop's iteration.
  const auto add_box = [&](const Box& b) {
    auto* box = new QCheckBox(caption(b.ctl), this);
    named(b.ctl, box);
    // std::invoke, not (page_.*handler)(): GCC 12's vptr check breaks a member pointer call
    // written inside a Qt slot lambda (the ASan lane reads a wrong object there).
    connect(box, &QCheckBox::clicked, this, [this, b](bool checked) {
      std::invoke(b.handler, page_, checked);
      // Rendering after the handler shows its effect on every control, for instance a test's
      // button enabled or disabled by its enable box.
      vRender();
    });
  };
  for (const Box& b : kOptionBoxes)
    add_box(b);
  for (const PageTest& t : kPageTests) {
    add_box(t.enable);
    auto* button = new QPushButton(caption(t.button), this);
    named(t.button, button);
    connect(button, &QPushButton::clicked, this, [this, t] {
      std::invoke(t.run, page_);  // a refused click starts nothing: the view stays as it is
      vRender();
    });
  }
  // Reflash has no entry in the tables, so it is built and connected on its own.
  auto* reflash = new QPushButton(caption(TestCtl::kReflash), this);
  named(TestCtl::kReflash, reflash);
  connect(reflash, &QPushButton::clicked, this, [this] {
    page_.OnBnClickedButtonReflash();
    vRender();
  });
  timeout_caption_ = new QLabel(caption(TestCtl::kTimeOut), this);
  timeout_ = new QLineEdit(this);  // no length limit here: the state cuts typed text
  named(TestCtl::kTimeOut, timeout_);
  timeout_caption_->setBuddy(timeout_);
  // textEdited fires only for the operator's typing, not for setText, so RenderEditText putting
  // the state's text back does not call the handler again.
  connect(timeout_, &QLineEdit::textEdited, this, [this](const QString& text) {
    page_.OnEnChangeEditTimeOut(text.toStdString());
    vRender();
  });
  progress_ = new QProgressBar(this);
  named(TestCtl::kProgress, progress_);
  // The state's position is read as a percentage of this 0 to 100 range.
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);

  // Looks up widgets registered by named above; a TestCtl not registered yet gives null.
  const auto widget = [&](TestCtl c) { return controls_[static_cast<size_t>(c)]; };
  // Adding a widget to the group's layout reparents it into the group box.
  const auto group = [&](const char* title, std::initializer_list<TestCtl> members) {
    auto* box = new QGroupBox(title, this);
    auto* row = new QHBoxLayout(box);
    for (TestCtl c : members)
      row->addWidget(widget(c));
    return box;
  };
  auto* options = new QHBoxLayout;
  options->addWidget(group("Speed", {TestCtl::kUsb20, TestCtl::kUsb30, TestCtl::kUsb31}));
  options->addWidget(group("Connector", {TestCtl::kPort1, TestCtl::kPort2}));
  auto* timeout_row = new QHBoxLayout;
  timeout_row->addWidget(timeout_caption_);
  timeout_row->addWidget(timeout_);
  options->addLayout(timeout_row);
  options->addStretch();

  auto* tests = new QGroupBox("Tests", this);
  auto* tests_grid = new QGridLayout(tests);
  int test_row = 0;
  for (const PageTest& t : kPageTests) {
    tests_grid->addWidget(widget(t.enable.ctl), test_row, 0);
    tests_grid->addWidget(widget(t.button), test_row, 1);
    ++test_row;
  }
  // Column 2 is empty and takes the spare width, so boxes and buttons keep their own size at the
  // left.
  tests_grid->setColumnStretch(2, 1);

  auto* status = new QGroupBox("Port Status", this);
  auto* status_grid = new QGridLayout(status);
  // Row 0 holds the host headings, so the icon rows start at grid row 1.
  for (int row = 0; row < kPortIconRows; ++row)
    status_grid->addWidget(new QLabel(kPortIconRowCaptions[row], status), row + 1, 0);
  for (int host = 0; host < kPortIconHosts; ++host) {
    status_grid->addWidget(new QLabel(QString("Device %1:").arg(host + 1), status), 0, host + 1,
                           Qt::AlignHCenter);
    for (int row = 0; row < kPortIconRows; ++row) {
      auto* icon = new QLabel(status);
      // Ids run host by host: host 1, row 2 gets kPortIconFirstId + kPortIconRows + 2.
      icon->setObjectName(ControlName(kPortIconFirstId + kPortIconRows * host + row, ""));
      icons_[host][row] = icon;
      status_grid->addWidget(icon, row + 1, host + 1, Qt::AlignHCenter);
    }
  }
  // The column after the last host takes the spare width, as in the Tests grid.
  status_grid->setColumnStretch(kPortIconHosts + 1, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(reflash);
  bottom->addWidget(progress_, 1);
  // The tests beside the port status, so that the page leaves the window's height to the
  // result list.
  auto* tests_and_status = new QHBoxLayout;
  tests_and_status->addWidget(tests, 1);
  tests_and_status->addWidget(status, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(options);
  layout->addLayout(tests_and_status);
  // The stretch keeps the reflash row at the bottom however tall the page gets.
  layout->addStretch();
  layout->addLayout(bottom);
  // The first render sets check marks, enabling, text and icons before the page is shown.
  vRender();
}

void TestPage::vRender() {
  for (size_t i = 0; i < kTestCtlCount; ++i) {
    const TestPageControl& c = page_.Control(static_cast<TestCtl>(i));
    // Enabling comes from bControlEnabled rather than from the control's bEnabled field; the
    // time-out caption below has no TestCtl and uses bEnabled.
    controls_[i]->setEnabled(page_.bControlEnabled(static_cast<TestCtl>(i)));
    RenderShown(controls_[i], c.bShown);
    // Only check boxes carry a checked state; buttons, the edit and the progress bar fail the cast
    // and are skipped.
    if (auto* box = qobject_cast<QCheckBox*>(controls_[i])) RenderChecked(box, c.bChecked);
  }
  const TestPageControl& timeout = page_.Control(TestCtl::kTimeOut);
  // The caption follows the time-out edit's control, so the two are enabled and shown together.
  timeout_caption_->setEnabled(timeout.bEnabled);
  RenderShown(timeout_caption_, timeout.bShown);
  RenderEditText(timeout_, page_.strTimeOut());

  progress_->setValue(page_.m_nProgressPos);
  RenderBarColour(progress_, page_.m_nProgressColour);

  for (int host = 0; host < kPortIconHosts; ++host) {
    for (int row = 0; row < kPortIconRows; ++row) {
      QLabel* icon = icons_[host][row];
      const int number = page_.ucPortIcon(host, row);
      // The last number shown is kept on the label, so the pixmap is set only when the number
      // changes, not on every tick.
      if (icon->property("icon").toInt() == number) continue;
      icon->setProperty("icon", number);
      // Every number other than ICON_PORT_CONNECTED shows the grey ring.
      icon->setPixmap(number == ICON_PORT_CONNECTED ? connected_ : not_connected_);
    }
  }
}

void TestPage::vTick() {
  // The state advances first, so the render shows this tick's progress and icons.
  page_.OnTimer();
  vRender();
}

}  // namespace nvl::ui
