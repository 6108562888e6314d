/*
 * Builds the frameless stay-on-top window around an embedded browser with its own close and
 * minimise buttons. On each show it asks for itself, it centres on its owner and loads DialogUrl.
 */
#include "client/ShowDialogForm.h"

#include <QPainter>
#include <QShowEvent>
#include <QToolButton>

#include "client/Product.h"
#include "client/Skin.h"

namespace ferrolin {

Tfrm_showdialog::Tfrm_showdialog(QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(ProductName);
  setFixedSize(kWidth, kHeight);
  wb2 = new TChromium(this);
  wb2->setGeometry(rect().adjusted(1, 1, -1, -1));  // inside the window's edge

  const auto systemButton = [this](skin::TButtonFace face, int x) {
    auto* button = new QToolButton(this);
    // x is where the button's right side lies. The close button at 525 gets columns 524 to 552,
    // inside the 1-pixel edge that paintEvent draws at column 553.
    button->setGeometry(x - 1, 1, 29, 24);
    button->setAutoRaise(true);
    button->setIcon(QIcon(skin::ButtonFace(face, skin::TButtonState::Normal, {29, 24})));
    button->setStyleSheet(QStringLiteral("QToolButton { background: #1e6fd9; border: none; }"));
    return button;
  };
  connect(systemButton(skin::TButtonFace::Close, kWidth - 29), &QToolButton::clicked, this,
          &QWidget::close);
  connect(systemButton(skin::TButtonFace::Minimise, kWidth - 58), &QToolButton::clicked, this,
          &QWidget::showMinimized);
}

void Tfrm_showdialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shows the window system causes on its own, such as a restore from minimised, neither re-centre
  // the window nor reload the page.
  if (event->spontaneous()) return;
  if (const QWidget* owner = parentWidget()) {
    move(owner->geometry().center() - rect().center());
  }
  FormShow();
}

void Tfrm_showdialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  skin::DrawEdge(p, rect());
}

void Tfrm_showdialog::FormShow() {
  if (wb2) wb2->Load(DialogUrl);
}

}  // namespace ferrolin
