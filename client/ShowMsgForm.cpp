/*
 * Keeps one toast window, made on the first ShowToast and freed by DestroyToast, and animates it
 * with a TSlide driven by tmr1. StartSlide places it at the work area's bottom, and each tick
 * moves it to the slide's current height. The tick that ends the slide shrinks the window to its
 * title band.
 */
#include "client/ShowMsgForm.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QToolButton>

#include "client/Skin.h"

namespace ferrolin {
namespace {

Tfrm_showmsg* g_toast = nullptr;

QRect ScreenGeometry(bool workArea) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // With no primary screen the rect is empty, so every position worked out from it is zero.
  if (!screen) return {};
  return workArea ? screen->availableGeometry() : screen->geometry();
}

}  // namespace

Tfrm_showmsg::Tfrm_showmsg()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  skin::UseSkinToolTips();
  setFixedWidth(kWidth);
  resize(kWidth, kHeight);
  lbl1 = new QLabel(this);
  lbl1->setFont(skin::YaHei(13));
  skin::SetTextColor(lbl1, Qt::white);
  lbl1->move(16, 1);  // higher than the skin had it, so the text fits the shrunk 20-pixel band
  auto* close = new QToolButton(this);
  close->setGeometry(kWidth - 22, 1, 20, 18);
  close->setAutoRaise(true);
  close->setIcon(
      QIcon(skin::ButtonFace(skin::TButtonFace::Close, skin::TButtonState::Normal, {20, 18})));
  close->setCursor(Qt::PointingHandCursor);
  close->setToolTip(QStringLiteral("关闭"));
  connect(close, &QToolButton::clicked, this, &QWidget::hide);
  tmr1 = new QTimer(this);
  tmr1->setInterval(TSlide::kStepTime);
  tmr1->setTimerType(Qt::PreciseTimer);
  connect(tmr1, &QTimer::timeout, this, &Tfrm_showmsg::tmr1Timer);
}

void Tfrm_showmsg::StartSlide() {
  const QRect screen = ScreenGeometry(false);
  const int bottom = ScreenGeometry(true).height();
  // Runs from the work area's height to 100 pixels above the full screen's height. On a 1080-pixel
  // screen with a 40-pixel panel, the toast rises from 1040 to 980.
  FSlide.Start(bottom, screen.height() - kStopAboveBottom, Clock());
  tmr1->start();
  move(screen.width() - width() - 1, bottom);
}

void Tfrm_showmsg::tmr1Timer() {
  const auto now = Clock();
  // x is worked out again on each tick, so a change in screen width during the slide keeps the
  // toast at the right edge.
  move(ScreenGeometry(false).width() - width() - 1, FSlide.TopAt(now));
  if (FSlide.EndedAt(now)) {
    tmr1->stop();
    setFixedHeight(kShrunkHeight);
  }
}

void Tfrm_showmsg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The gradient spans the full 56-pixel height even after the shrink, so the 20-pixel band keeps
  // the top colours.
  QLinearGradient gradient(0, 0, 0, kHeight);
  gradient.setColorAt(0, skin::HeaderTop);
  gradient.setColorAt(1, skin::HeaderBottom);
  p.fillRect(rect(), gradient);
  p.setPen(QColor(255, 255, 255, 90));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

Tfrm_showmsg* ToastWindow() {
  return g_toast;
}

void ShowToast(const QString& text) {
  if (!g_toast) g_toast = new Tfrm_showmsg;
  g_toast->setFixedHeight(Tfrm_showmsg::kHeight);  // a toast shrunk before comes back whole
  // Calling ShowToast again restarts the slide from the bottom, even while a slide is running.
  g_toast->StartSlide();
  g_toast->lbl1->setText(text);
  g_toast->lbl1->adjustSize();
  g_toast->show();
}

void DestroyToast() {
  delete g_toast;
  g_toast = nullptr;
}

}  // namespace ferrolin
