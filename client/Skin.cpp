/*
 * Draws the client's look in code: a font chooser, palette and tooltip settings, and pictures
 * painted with QPainter onto pixmaps. Each picture is laid out in logical pixels on a pixmap that
 * Canvas or Blank makes at the screen's device pixel ratio, so it stays sharp on dense screens.
 * The tab and button faces are white strokes meant for the blue gradient from HeaderTop to
 * HeaderBottom, which HeaderBackground, NoticeBand and TextButtonFace paint.
 */
#include "client/Skin.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QWidget>

namespace ferrolin::skin {
namespace {

// The highest device pixel ratio of the screens, so that Qt only ever scales a picture down.
qreal ScreenRatio() {
  // Before the application object exists there is no screen to ask, so pictures come out at ratio
  // 1.
  return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

// A picture of `size` logical pixels at `ratio`; painters on it work in logical pixels.
QPixmap Canvas(QSize size, qreal ratio = ScreenRatio()) {
  // The physical size is the logical size times the ratio: 27 × 26 at ratio 2 gives 54 × 52
  // pixels.
  QPixmap pixmap((QSizeF(size) * ratio).toSize());
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

QPixmap Blank(QSize size, qreal ratio = ScreenRatio()) {
  QPixmap pixmap = Canvas(size, ratio);
  // Canvas leaves the contents unset, so pictures that do not cover every pixel start from this
  // transparent fill. HeaderBackground and NoticeStrip paint over the whole of Canvas instead.
  pixmap.fill(Qt::transparent);
  return pixmap;
}

QPen Line(const QColor& color, qreal width) {
  return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The tab drawings share a 48 × 48 grid and stroke with whatever pen TabPicture has set.
void DrawHome(QPainter& p) {
  QPainterPath roof;
  roof.moveTo(6, 24);
  roof.lineTo(24, 8);
  roof.lineTo(42, 24);
  p.drawPath(roof);
  p.drawRect(QRectF(11, 22, 26, 18));
  p.drawRect(QRectF(20, 29, 8, 11));
}

void DrawFreight(QPainter& p) {  // a container ship
  QPainterPath hull;
  hull.moveTo(4, 28);
  hull.lineTo(44, 28);
  hull.lineTo(38, 38);
  hull.lineTo(10, 38);
  hull.closeSubpath();
  p.drawPath(hull);
  p.drawRect(QRectF(12, 18, 10, 10));
  p.drawRect(QRectF(24, 18, 10, 10));
  p.drawRect(QRectF(18, 9, 10, 9));
}

void DrawRadar(QPainter& p) {
  p.drawEllipse(QPointF(24, 24), 17, 17);
  p.drawEllipse(QPointF(24, 24), 10, 10);
  p.drawLine(QPointF(24, 24), QPointF(36, 12));
  // The white brush fills only the blip. The painter belongs to TabPicture and ends right after
  // this.
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(31, 29), 2.5, 2.5);
}

void DrawGlobe(QPainter& p) {
  p.drawEllipse(QPointF(24, 24), 17, 17);
  p.drawEllipse(QPointF(24, 24), 7, 17);
  p.drawLine(QPointF(7, 24), QPointF(41, 24));
  p.drawLine(QPointF(10, 15), QPointF(38, 15));
  p.drawLine(QPointF(10, 33), QPointF(38, 33));
}

void DrawTools(QPainter& p) {  // a wrench over a ruler
  p.drawRect(QRectF(7, 30, 34, 9));
  for (int x = 12; x < 40; x += 5) p.drawLine(QPointF(x, 30), QPointF(x, 34));
  p.drawLine(QPointF(14, 24), QPointF(30, 8));
  p.drawEllipse(QPointF(33, 8), 5, 5);
}

void DrawMember(QPainter& p) {
  p.drawEllipse(QPointF(24, 16), 8, 8);
  QPainterPath body;
  body.moveTo(9, 40);
  body.cubicTo(9, 26, 39, 26, 39, 40);
  p.drawPath(body);
}

}  // namespace

QFont YaHei(int pixelSize) {
  QFont font;
  // Families are tried in order, so the first one installed supplies the glyphs. A pixel size
  // fixes the height regardless of point scaling.
  font.setFamilies({QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Noto Sans SC"), QStringLiteral("WenQuanYi Micro Hei")});
  font.setPixelSize(pixelSize);
  return font;
}

void UseSkinToolTips() {
  QPalette palette = QToolTip::palette();
  palette.setColor(QPalette::ToolTipBase, TipBackground);
  palette.setColor(QPalette::ToolTipText, TipText);
  QToolTip::setPalette(palette);
  auto* app = qobject_cast<QApplication*>(qApp);
  // The style sheet rule is added only once: a sheet that already names QToolTip is left alone, so
  // repeated calls do not pile up rules. Without a QApplication, only the palette changes.
  if (!app || app->styleSheet().contains(QStringLiteral("QToolTip"))) return;
  app->setStyleSheet(app->styleSheet() +
                     QStringLiteral("QToolTip { color: %1; background-color: %2; border: 1px solid "
                                    "%3; padding: 4px 6px; }")
                         .arg(TipText.name(), TipBackground.name(), Edge.name()));
}

void SetTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  QColor faded = color;  // a disabled link or text fades into what is behind it
  faded.setAlphaF(0.45f);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, faded);
  widget->setPalette(palette);
}

void DrawEdge(QPainter& p, const QRect& rect) {
  p.setPen(Edge);
  p.setBrush(Qt::NoBrush);
  p.drawRect(rect.adjusted(0, 0, -1, -1));
}

QPixmap HeaderBackground(int width, int height) {
  QPixmap pixmap = Canvas({width, height});
  QPainter p(&pixmap);
  QLinearGradient gradient(0, 0, 0, height);
  gradient.setColorAt(0, HeaderTop);
  gradient.setColorAt(1, HeaderBottom);
  p.fillRect(QRect(0, 0, width, height), gradient);
  // A faint world-route arc behind the title side.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Line(QColor(255, 255, 255, 28), 2));
  // The centres lie below the band, so only the ellipses' tops show. With height 60, the first
  // centre is at y 320 and its 330 radius reaches up to y −10, just above the band.
  p.drawEllipse(QPointF(width - 180, height + 260), 420, 330);
  p.drawEllipse(QPointF(width - 120, height + 300), 420, 330);
  return pixmap;
}

QPixmap TabPicture(int index) {
  QPixmap pixmap = Blank({48, 48});
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Line(Qt::white, 2.4));
  using Draw = void (*)(QPainter&);
  static const Draw kDraw[] = {DrawHome, DrawFreight, DrawRadar, DrawGlobe, DrawTools, DrawMember};
  // An index outside 0 to 5 leaves the picture transparent.
  if (index >= 0 && index < 6) kDraw[index](p);
  return pixmap;
}

namespace {

// Taking the ratio as a parameter lets AppIcon draw the same 27 × 26 shape at any resolution.
QPixmap LogoAt(qreal ratio) {
  QPixmap pixmap = Blank({27, 26}, ratio);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0xff, 0x9f, 0x1a));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(0.5, 0.5, 26, 25), 6, 6);
  p.setPen(Line(Qt::white, 3));
  p.drawLine(QPointF(7, 8), QPointF(20, 8));  // the T of Tarvello
  p.drawLine(QPointF(13.5, 8), QPointF(13.5, 20));
  return pixmap;
}

}  // namespace

QPixmap Logo() {
  return LogoAt(ScreenRatio());
}

QPixmap PhonePicture() {
  QPixmap pixmap = Blank({22, 22});
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Line(Qt::white, 1.8));
  p.drawRoundedRect(QRectF(6, 2, 10, 18), 2, 2);
  p.drawLine(QPointF(9.5, 16.5), QPointF(12.5, 16.5));
  return pixmap;
}

QPixmap ChatPicture() {
  QPixmap pixmap = Blank({22, 22});
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Line(Qt::white, 1.8));
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(2, 3, 18, 12), 4, 4);
  bubble.moveTo(6, 15);
  bubble.lineTo(5, 20);
  bubble.lineTo(10, 15);
  p.drawPath(bubble);
  return pixmap;
}

QPixmap ButtonFace(TButtonFace face, TButtonState state, QSize size) {
  QPixmap pixmap = Blank(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Hot puts a light veil behind the stroke. Down fills red behind the close cross and darkens
  // every other face. Normal and Disabled have no background.
  if (state == TButtonState::Hot || state == TButtonState::Down) {
    p.fillRect(QRect(QPoint(0, 0), size),
               state == TButtonState::Hot
                   ? QColor(255, 255, 255, 45)
                   : (face == TButtonFace::Close ? QColor(0xe8, 0x3b, 0x3b) : QColor(0, 0, 0, 60)));
  }
  // A disabled face keeps its drawing, faded into the band behind it.
  p.setPen(
      Line(state == TButtonState::Disabled ? QColor(255, 255, 255, 90) : QColor(Qt::white), 1.6));
  // Each face is centred on the size it is drawn for: a 29 × 24 button puts c at (14.5, 12).
  const QPointF c(size.width() / 2.0, size.height() / 2.0);
  switch (face) {
    case TButtonFace::Close:
      p.drawLine(c + QPointF(-5, -5), c + QPointF(5, 5));
      p.drawLine(c + QPointF(-5, 5), c + QPointF(5, -5));
      break;
    case TButtonFace::Minimise:
      p.drawLine(c + QPointF(-6, 2), c + QPointF(6, 2));
      break;
    case TButtonFace::Menu:
      for (int dy : {-5, 0, 5}) p.drawLine(c + QPointF(-6, dy), c + QPointF(6, dy));
      break;
    case TButtonFace::Forum:
      p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 6, 14, 10), 2, 2);
      p.drawLine(c + QPointF(-3, 4), c + QPointF(-5, 8));
      break;
    case TButtonFace::Activity: {  // a gift box
      const QRectF box(c.x() - 7, c.y() - 4, 14, 11);
      p.drawRect(box);
      p.drawLine(QPointF(c.x(), box.top()), QPointF(c.x(), box.bottom()));
      // The lid line overhangs the box by 1 pixel on each side.
      p.drawLine(QPointF(box.left() - 1, box.top()), QPointF(box.right() + 1, box.top()));
      p.drawEllipse(QRectF(c.x() - 6, c.y() - 9, 6, 5));
      p.drawEllipse(QRectF(c.x(), c.y() - 9, 6, 5));
      break;
    }
  }
  return pixmap;
}

QPixmap NoticeBand(int width, int height) {
  QPixmap pixmap = HeaderBackground(width, height);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Line(Qt::white, 1.5));  // a small speaker before the band's text
  const qreal cy = height / 2.0;
  QPainterPath speaker;
  speaker.moveTo(9, cy - 3);
  speaker.lineTo(12, cy - 3);
  speaker.lineTo(17, cy - 7);
  speaker.lineTo(17, cy + 7);
  speaker.lineTo(12, cy + 3);
  speaker.lineTo(9, cy + 3);
  speaker.closeSubpath();
  p.drawPath(speaker);
  // Angles are in sixteenths of a degree, so the arc runs from −50° to +50° around the 3 o'clock
  // direction, a curve on the speaker's right.
  p.drawArc(QRectF(15, cy - 5, 8, 10), -50 * 16, 100 * 16);
  p.setPen(QColor(255, 255, 255, 60));
  // A faint bottom line separates the band from what lies below it.
  p.drawLine(0, height - 1, width, height - 1);
  return pixmap;
}

QPixmap TextButtonFace(TButtonState state, QSize size) {
  QPixmap pixmap = Blank(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Hot lightens only the top colour and Down darkens only the bottom one; Disabled then replaces
  // both.
  QColor top = state == TButtonState::Hot ? QColor(0x3a, 0x86, 0xea) : HeaderTop;
  QColor bottom = state == TButtonState::Down ? TabPressed : HeaderBottom;
  if (state == TButtonState::Disabled) {  // grey, flat: nothing to press
    top = QColor(0xc9, 0xd0, 0xd9);
    bottom = QColor(0xb4, 0xbd, 0xc8);
  }
  QLinearGradient gradient(0, 0, 0, size.height());
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, bottom);
  p.setBrush(gradient);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 3, 3);
  return pixmap;
}

QPixmap NoticeStrip(int width, int height) {
  QPixmap pixmap = Canvas({width, height});
  QPainter p(&pixmap);
  // The gradient runs left to right, from the header blue to orange at the right end.
  QLinearGradient gradient(0, 0, width, 0);
  gradient.setColorAt(0, HeaderTop);
  gradient.setColorAt(0.7, QColor(0x7d, 0xb3, 0xf2));
  gradient.setColorAt(1, QColor(0xff, 0x9f, 0x1a));  // the logo's orange
  p.fillRect(QRect(0, 0, width, height), gradient);
  p.fillRect(0, 0, width, 1, QColor(255, 255, 255, 80));
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    // A ratio of size/26 makes the logo's 26-pixel height come out at the icon size. For 48 the
    // pixmap is 50 × 48; reset to ratio 1, it is scaled into 48 × 48 as 48 × 46.
    QPixmap pixmap = LogoAt(size / 26.0);  // drawn at the size, not scaled up from 27 × 26
    pixmap.setDevicePixelRatio(1);
    icon.addPixmap(pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  return icon;
}

QPixmap DropDownPicture(int index) {
  QPixmap pixmap = Blank({16, 16});
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Line(QColor(0x1e, 0x6f, 0xd9), 1.5));
  switch (index) {
    case 0:  // join: a plus in a circle
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      p.drawLine(QPointF(8, 5), QPointF(8, 11));
      p.drawLine(QPointF(5, 8), QPointF(11, 8));
      break;
    case 1:  // the web site
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      p.drawEllipse(QRectF(5, 1.5, 6, 13));
      p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
      break;
    // Any index other than 0 or 1 draws the about picture.
    default:  // about: an "i"
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      p.drawLine(QPointF(8, 7), QPointF(8, 12));
      p.drawPoint(QPointF(8, 4.5));
      break;
  }
  return pixmap;
}

}  // namespace ferrolin::skin
