/*
 * Draws and drives a three-entry drop-down. Painting lays entries out through ItemRect in 32-pixel
 * rows, and mouse moves track the highlighted row. A left press on an entry opens that entry's
 * address, then any press or the mouse leaving closes the window, which deletes itself.
 */
#include "client/DropDownForm.h"

#include <QMouseEvent>
#include <QPainter>

#include "client/Product.h"
#include "client/Skin.h"
#include "platform/ShellOpen.h"

namespace ferrolin {
namespace {

const QString kCaptions[] = {QStringLiteral("加入供应商"), ProductName + QStringLiteral("官网"),
                             QStringLiteral("关于我们")};

}  // namespace

TForm3::TForm3(QWidget* owner, const QStringList& addresses)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      FAddresses(addresses) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(kWidth, kHeight);
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
}

void TForm3::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FTabIndex = -1;  // so that whichever entry the user picks counts as a change
}

int TForm3::ItemAt(QPoint pos) const {
  // Rows cover y 0 to 95; the bottom pixels of the 99-high window, like any point outside every
  // row, give -1.
  for (int i = 0; i < 3; ++i) {
    if (ItemRect(i).contains(pos)) return i;
  }
  return -1;
}

void TForm3::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  p.setFont(skin::YaHei(13));
  for (int i = 0; i < 3; ++i) {
    const QRect r = ItemRect(i);
    if (i == FHotIndex) p.fillRect(r, QColor(0xe3, 0xee, 0xfc));
    p.drawPixmap(r.topLeft() + QPoint(8, 9), skin::DropDownPicture(i));
    p.setPen(Qt::black);
    p.drawText(r.adjusted(32, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, kCaptions[i]);
  }
  skin::DrawEdge(p, rect());  // so the white list stands out from a white page
}

void TForm3::mousePressEvent(QMouseEvent* event) {
  const int index = ItemAt(event->position().toPoint());
  // A press off every entry, or with another button, opens nothing but still closes the list
  // below.
  if (event->button() == Qt::LeftButton && index >= 0 && index != FTabIndex) {
    FTabIndex = index;
    MlSkinPageControl1Change();
  }
  MlSkinPageControl1MouseDown();
}

void TForm3::mouseMoveEvent(QMouseEvent* event) {
  const int hot = ItemAt(event->position().toPoint());
  // Repaints only when the hot row changes, so moving within one row does no redraw.
  if (hot != FHotIndex) {
    FHotIndex = hot;
    update();
  }
}

void TForm3::leaveEvent(QEvent*) {
  MlSkinPageControl1MouseLeave();
}

void TForm3::MlSkinPageControl1Change() {
  // Fewer than three addresses leave the later entries opening nothing.
  if (FTabIndex >= 0 && FTabIndex < FAddresses.size()) {
    ShellOpen(FAddresses[FTabIndex].toStdString());
  }
}

void TForm3::MlSkinPageControl1MouseDown() {
  close();
}
void TForm3::MlSkinPageControl1MouseLeave() {
  close();
}

}  // namespace ferrolin
