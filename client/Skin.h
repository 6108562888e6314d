// The client's pictures and fonts. Every picture is drawn here, at run time, so the program ships
// no image files; sizes are the ones the windows lay out for, in logical pixels. Pictures are drawn
// at the screens' device pixel ratio, so they stay sharp on high-density screens.
//
// Thread contract: main thread only (QPixmap).
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace ferrolin::skin {

inline const QColor HeaderTop{0x1e, 0x6f, 0xd9};
inline const QColor HeaderBottom{0x0b, 0x4a, 0xa8};
inline const QColor TabHot{255, 255, 255, 40};
inline const QColor TabPressed{0x06, 0x33, 0x7a};
inline const QColor Edge{0x0b, 0x4a, 0xa8};     // the 1-pixel border of frameless windows
inline const QColor TipText{0x1b, 0x3f, 0x73};  // tooltips: navy on a pale blue
inline const QColor TipBackground{0xf7, 0xfa, 0xff};

// "Microsoft YaHei" where it exists, else the installed CJK face.
QFont YaHei(int pixelSize);

// Gives every tooltip of the program the skin's colours (idempotent).
void UseSkinToolTips();
// Sets the text colour of a label or link through its palette, so its tooltip keeps its own.
void SetTextColor(QWidget* widget, const QColor& color);
// Draws a frameless window's 1-pixel edge around `rect` (the window's).
void DrawEdge(QPainter& p, const QRect& rect);

QPixmap HeaderBackground(int width, int height);
QPixmap TabPicture(int index);  // 48 × 48, white line drawings
QPixmap Logo();                 // 27 × 26
QPixmap PhonePicture();         // 22 × 22
QPixmap ChatPicture();          // 22 × 22

enum class TButtonFace { Close, Minimise, Menu, Forum, Activity };
enum class TButtonState { Normal, Hot, Down, Disabled };
QPixmap ButtonFace(TButtonFace face, TButtonState state, QSize size);

// The pushed-notice popup: its title band, its "details" button and the strip above its foot.
QPixmap NoticeBand(int width, int height);
QPixmap TextButtonFace(TButtonState state, QSize size);
QPixmap NoticeStrip(int width, int height);

QIcon AppIcon();                     // drawn at each of the hicolor theme's sizes
QPixmap DropDownPicture(int index);  // 16 × 16, dark line drawings

}  // namespace ferrolin::skin
