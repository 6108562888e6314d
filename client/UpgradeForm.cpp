/*
 * Builds the upgrade window's widgets, connects the controller's signals to them and starts a
 * check from the start button or from Timer1. The controller reports through signals only: its
 * account lines go to the memo, its block counts to the bar, and its downloaded and nothingNewer
 * signals hide or close the window. The start button and the timer both go through
 * MlSkinButton1Click, so its Upgrading() guard holds for either way of starting. The title is read
 * again from the settings on each non-spontaneous show.
 */
#include "client/UpgradeForm.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "client/ClientContext.h"
#include "client/Product.h"
#include "client/Skin.h"
#include "client/SkinControls.h"

namespace ferrolin {
namespace {

QLabel* TextLabel(QWidget* parent, const QString& text, QRect geometry, const QFont& font,
                  const char* color) {
  // The label belongs to `parent` and is deleted with it; plain text format keeps any markup in
  // `text` from being rendered.
  auto* label = new QLabel(text, parent);
  label->setGeometry(geometry);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return label;
}

}  // namespace

Tfrm_upgrade::Tfrm_upgrade(TUpgradeController* controller)
    : TBandWindow(Qt::Window | Qt::FramelessWindowHint, kClientWidth, kClientHeight,
                  QColor(0xf4, 0xf7, 0xfb)),
      Controller(controller) {
  // The window becomes the controller's QObject parent, so the controller is destroyed with the
  // window.
  Controller->setParent(this);
  // There may be no primary screen; the window then keeps its default place.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  QFont bold = skin::YaHei(13);
  bold.setBold(true);
  nclbl1 = AddCaption(360, bold);
  nclbl1->setText(ProductName);
  connect(mlsknsystmbtn1, &QAbstractButton::clicked, this, &QWidget::close);

  // Long account lines are not wrapped; both scroll bars stay shown so they can be scrolled
  // sideways.
  Memo1 = new QPlainTextEdit(ClientArea);
  Memo1->setGeometry(0, 0, kClientWidth, 153);
  Memo1->setReadOnly(true);
  Memo1->setFont(skin::YaHei(14));
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  lbl1 = TextLabel(ClientArea, QStringLiteral("下载进度"), {3, 166, 52, 16}, skin::YaHei(12),
                   "#333333");
  ProgressBar2 = new QProgressBar(ClientArea);
  ProgressBar2->setGeometry(57, 165, 379, 14);
  ProgressBar2->setTextVisible(false);
  ProgressBar2->setValue(0);
  MlSkinButton1 = new TSkinButton(QStringLiteral("开始升级"), ClientArea);
  MlSkinButton1->setGeometry(94, 186, 141, 29);
  connect(MlSkinButton1, &QAbstractButton::clicked, this, &Tfrm_upgrade::MlSkinButton1Click);
  MlSkinButton2 = new TSkinButton(QStringLiteral("取消"), ClientArea);
  MlSkinButton2->setGeometry(296, 188, 73, 29);
  connect(MlSkinButton2, &QAbstractButton::clicked, this, &Tfrm_upgrade::MlSkinButton2Click);

  // Only set up here: nothing in this file starts the timer, and Timer1Timer stops it on its first
  // timeout.
  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &Tfrm_upgrade::Timer1Timer);
  // Must follow the widgets' creation, since the connections target Memo1, ProgressBar2 and
  // MlSkinButton1.
  ShowController();
}

Tfrm_upgrade::~Tfrm_upgrade() = default;

void Tfrm_upgrade::ShowController() {
  connect(Controller, &TUpgradeController::logged, Memo1, &QPlainTextEdit::appendPlainText);
  // The maximum is set before the value because QProgressBar ignores a value outside its current
  // range; a maximum of 0 shows a busy bar.
  connect(Controller, &TUpgradeController::progressed, this, [this](int maxBlocks, int okBlocks) {
    ProgressBar2->setMaximum(maxBlocks);
    ProgressBar2->setValue(okBlocks);
  });
  connect(Controller, &TUpgradeController::startEnabled, MlSkinButton1, &QWidget::setEnabled);
  // The window is hidden, not closed, when the program is fetched; the controller goes on with the
  // hand-over.
  connect(Controller, &TUpgradeController::downloaded, this, &QWidget::hide);
  connect(Controller, &TUpgradeController::nothingNewer, this, &QWidget::close);
}

void Tfrm_upgrade::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shows from the window system (such as a restore) are skipped; only shows made by the program
  // read the title again.
  if (!event->spontaneous()) FormShow();
}

void Tfrm_upgrade::FormShow() {
  // Falls back to ProductName when [info] has no title.
  const QString title = QString::fromStdString(
      Controller->Context().SettingsFile->ReadString("info", "title", ProductName.toStdString()));
  nclbl1->setText(title);
  setWindowTitle(title);
}

void Tfrm_upgrade::PaintEdge(QPainter& p) {
  skin::DrawEdge(p, rect());
}

void Tfrm_upgrade::mousePressEvent(QMouseEvent* event) {
  // The band stands for a caption: dragging it moves the window.
  if (event->button() == Qt::LeftButton && event->position().y() < kBandHeight && windowHandle()) {
    windowHandle()->startSystemMove();
  }
}

void Tfrm_upgrade::MlSkinButton1Click() {
  // A click or timeout during a running check is ignored.
  if (Controller->Upgrading()) return;
  // Disabled at once so a second click cannot start another check; the controller's startEnabled
  // signal enables it again.
  MlSkinButton1->setEnabled(false);
  Controller->CheckUpgrade();
}

void Tfrm_upgrade::MlSkinButton2Click() {
  close();
}

void Tfrm_upgrade::Timer1Timer() {
  // Stopped first, so one start of the timer starts at most one check.
  Timer1->stop();
  MlSkinButton1Click();
}

}  // namespace ferrolin
