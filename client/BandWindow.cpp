#include "client/BandWindow.h"

#include <QPainter>

#include "client/Skin.h"
#include "client/SkinControls.h"

namespace ferrolin {

TBandWindow::TBandWindow(Qt::WindowFlags flags, int clientWidth, int clientHeight,
                         const QColor& clientColor)
    : QWidget(nullptr, flags), FClientColor(clientColor) {
  setFixedSize(clientWidth, kBandHeight + clientHeight);
  mlsknsystmbtn1 = new TSkinImageButton(skin::TButtonFace::Close, this);
  mlsknsystmbtn1->setGeometry(clientWidth - 30, 4, 26, 22);
  ClientArea = new QWidget(this);
  ClientArea->setGeometry(0, kBandHeight, clientWidth, clientHeight);
}

QLabel* TBandWindow::AddCaption(int width, const QFont& font) {
  auto* caption = new QLabel(this);
  caption->setGeometry(30, 0, width, kBandHeight);
  caption->setFont(font);
  caption->setTextFormat(Qt::PlainText);
  // The colour goes into the palette, not a style sheet, which the label's tooltip would inherit.
  skin::SetTextColor(caption, Qt::white);
  return caption;
}

void TBandWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, skin::NoticeBand(width(), kBandHeight));
  p.fillRect(0, kBandHeight, width(), height() - kBandHeight, FClientColor);
  PaintEdge(p);
}

}  // namespace ferrolin
