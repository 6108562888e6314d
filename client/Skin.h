// The client's pictures and fonts. Every picture is drawn here, at run time, so the program ships
// no image files; sizes are the ones the windows lay out for.
//
// Thread contract: main thread only (QPixmap).
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

namespace ferrolin::skin {

inline const QColor HeaderTop{0x1e, 0x6f, 0xd9};
inline const QColor HeaderBottom{0x0b, 0x4a, 0xa8};
inline const QColor TabHot{255, 255, 255, 40};
inline const QColor TabPressed{0x06, 0x33, 0x7a};

// "Microsoft YaHei" where it exists, else the installed CJK face.
QFont YaHei(int pixelSize);

QPixmap HeaderBackground(int width, int height);
QPixmap TabPicture(int index);  // 48 × 48, white line drawings
QPixmap Logo();                 // 27 × 26
QPixmap PhonePicture();         // 22 × 22
QPixmap ChatPicture();          // 22 × 22

enum class TButtonFace { Close, Minimise, Menu, Forum, Activity };
enum class TButtonState { Normal, Hot, Down };
QPixmap ButtonFace(TButtonFace face, TButtonState state, QSize size);

// The pushed-notice popup: its title band, its "details" button and the strip above its foot.
QPixmap NoticeBand(int width, int height);
QPixmap TextButtonFace(TButtonState state, QSize size);
QPixmap NoticeStrip(int width, int height);

QIcon AppIcon();
QPixmap DropDownPicture(int index);  // 16 × 16, dark line drawings

}  // namespace ferrolin::skin
