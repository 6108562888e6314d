/*
 * Implements the skinned controls. Each control paints itself from the skin's pictures, and the
 * buttons share StateOf, which folds Qt's enabled, down and under-mouse flags, plus a pressed flag
 * kept by the owner, into one face state. The enter and leave handlers only ask for a repaint, so
 * the hot face follows the mouse. The tab strip keeps a current index and a hot index and reports
 * presses through its signals. The label works out its place, text and tooltip in Fit whenever its
 * caption, its companion or its font changes.
 */
#include "client/SkinControls.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>

namespace ferrolin {
namespace {

// The checks run in order of priority: disabled beats everything, then down (Qt's own or the
// owner's pressed flag), then hot. So a disabled button that its owner holds pressed still shows
// the disabled face.
skin::TButtonState StateOf(const QAbstractButton& button, bool pressed) {
  if (!button.isEnabled()) return skin::TButtonState::Disabled;
  if (button.isDown() || pressed) return skin::TButtonState::Down;
  return button.underMouse() ? skin::TButtonState::Hot : skin::TButtonState::Normal;
}

}  // namespace

TSkinPageControl::TSkinPageControl(const QStringList& captions, QWidget* parent)
    : QWidget(parent), FCaptions(captions) {
  setCursor(Qt::PointingHandCursor);
  // Without mouse tracking, move events arrive only while a button is held, and the hot tab would
  // not follow the pointer.
  setMouseTracking(true);
  setAttribute(Qt::WA_TranslucentBackground);
}

void TSkinPageControl::SetTabIndex(int index) {
  // -1 is accepted and means no current tab. An out-of-range or unchanged index returns with no
  // repaint, and no signal is raised either way.
  if (index < -1 || index >= TabCount() || index == FTabIndex) return;
  FTabIndex = index;
  update();
}

QRect TSkinPageControl::TabRect(int index) const {
  // Tabs sit side by side from x = -2. For example, tab 1 starts at -2 + 110 = 108 and is 110
  // wide.
  return {kStripOffset + index * kTabWidth, 0, kTabWidth, kTabHeight};
}

// Linear search; the result is -1 below y 123 or past the last tab.
int TSkinPageControl::TabAt(QPoint pos) const {
  for (int i = 0; i < TabCount(); ++i) {
    if (TabRect(i).contains(pos)) return i;
  }
  return -1;
}

void TSkinPageControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(skin::YaHei(14));
  for (int i = 0; i < TabCount(); ++i) {
    const QRect r = TabRect(i);
    // The current tab's pressed fill takes precedence, so hovering over the current tab adds no
    // hot fill.
    if (i == FTabIndex) {
      p.fillRect(r, skin::TabPressed);
    } else if (i == FHotIndex) {
      p.fillRect(r, skin::TabHot);
    }
    p.drawPixmap(r.topLeft() + QPoint(34, 33), skin::TabPicture(i));
    p.setPen(Qt::white);
    const QFontMetrics metrics(p.font());
    // Adding the ascent to 85 puts the top of the caption, not its baseline, at y 85.
    p.drawText(r.topLeft() + QPoint(27, 85 + metrics.ascent()), FCaptions[i]);
  }
}

void TSkinPageControl::mousePressEvent(QMouseEvent* event) {
  const int index = TabAt(event->position().toPoint());
  // Change is raised only for a left press on another tab. MouseDown follows for every press,
  // right presses and presses outside the tabs included, so its handlers already see the new
  // index.
  if (event->button() == Qt::LeftButton && index >= 0 && index != FTabIndex) {
    SetTabIndex(index);
    emit Change();
  }
  emit MouseDown(event->button(), event->globalPosition().toPoint());
}

void TSkinPageControl::mouseMoveEvent(QMouseEvent* event) {
  const int hot = TabAt(event->position().toPoint());
  if (hot != FHotIndex) {
    FHotIndex = hot;
    update();
  }
}

void TSkinPageControl::leaveEvent(QEvent*) {
  // No move event reports a pointer that has left the widget, so the hot tab is cleared here.
  FHotIndex = -1;
  update();
}

TSkinLabel::TSkinLabel(QRect home, int leftLimit, Qt::Alignment alignment, QWidget* parent)
    : QLabel(parent), FHome(home), FLeftLimit(leftLimit), FAlignment(alignment) {
  setTextFormat(Qt::PlainText);
  setGeometry(home);
  setAlignment(alignment);
}

void TSkinLabel::SetCaption(const QString& caption) {
  FCaption = caption;
  Fit();
}

void TSkinLabel::SetCompanion(QWidget* picture) {
  FCompanion = picture;
  // The offset is measured once, from the home x, so the companion must already be in place when
  // it is given.
  FCompanionOffset = FHome.x() - picture->x();
  Fit();
}

void TSkinLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) Fit();
}

// Worked case: home (200, 10, 100, 20) with a left limit of 120 gives right 300 and room 180. A
// caption needing 150 grows the label to x 150, width 150. A caption needing 250 is clipped to x
// 120, width 180 and elided to 180 pixels. The +1 keeps a pixel spare.
void TSkinLabel::Fit() {
  const QFontMetrics metrics(font());
  const int needed = metrics.horizontalAdvance(FCaption) + 1;
  const int right = FHome.x() + FHome.width();
  const int room = right - FLeftLimit;
  QRect place = FHome;
  QString shown = FCaption;
  if (needed > FHome.width()) {
    const int width = std::min(needed, room);
    place = QRect(right - width, FHome.y(), width, FHome.height());
    if (needed > room) shown = metrics.elidedText(FCaption, Qt::ElideRight, room);
  }
  setGeometry(place);
  setAlignment(place == FHome ? FAlignment : (Qt::AlignRight | Qt::AlignVCenter));
  setText(shown);
  // The tooltip appears only when text was cut. Converting from plain text keeps markup in the
  // caption from being read as rich text.
  setToolTip(shown == FCaption ? QString() : Qt::convertFromPlainText(FCaption));
  if (FCompanion) FCompanion->move(place.x() - FCompanionOffset, FCompanion->y());
}

TSkinImageButton::TSkinImageButton(skin::TButtonFace face, QWidget* parent)
    : QAbstractButton(parent), FFace(face) {
  setCursor(Qt::PointingHandCursor);
}

void TSkinImageButton::paintEvent(QPaintEvent*) {
  // FPressed goes through StateOf, so a press held by the owner draws the Down face.
  QPainter(this).drawPixmap(0, 0, skin::ButtonFace(FFace, StateOf(*this, FPressed), size()));
}

void TSkinImageButton::SetPressed(bool pressed) {
  FPressed = pressed;
  update();
}

void TSkinImageButton::enterEvent(QEnterEvent*) {
  update();
}
void TSkinImageButton::leaveEvent(QEvent*) {
  update();
}

TSkinButton::TSkinButton(const QString& caption, QWidget* parent) : QAbstractButton(parent) {
  setText(caption);
  setCursor(Qt::PointingHandCursor);
  setFont(skin::YaHei(12));
}

void TSkinButton::paintEvent(QPaintEvent*) {
  const auto state = StateOf(*this, false);
  QPainter p(this);
  p.drawPixmap(0, 0, skin::TextButtonFace(state, size()));
  p.setPen(state == skin::TButtonState::Disabled ? QColor(0x6b, 0x74, 0x80) : QColor(Qt::white));
  p.drawText(rect(), Qt::AlignCenter, text());
}

void TSkinButton::enterEvent(QEnterEvent*) {
  update();
}
void TSkinButton::leaveEvent(QEvent*) {
  update();
}

TSkinUrlButton::TSkinUrlButton(const QString& caption, QWidget* parent) : QLabel(caption, parent) {
  setCursor(Qt::PointingHandCursor);
}

void TSkinUrlButton::enterEvent(QEnterEvent*) {
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
}

void TSkinUrlButton::leaveEvent(QEvent*) {
  QFont f = font();
  f.setUnderline(false);
  setFont(f);
}

void TSkinUrlButton::mouseReleaseEvent(QMouseEvent* event) {
  // A click counts only when the release happens inside the label, so dragging off it cancels the
  // click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

}  // namespace ferrolin
