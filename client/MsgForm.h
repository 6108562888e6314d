// Tfrm_msg: the popup that shows a notice pushed by the server. It slides up at the bottom right of
// the screen (TSlide) until its top is 250 pixels above the bottom, with a bold title
// and a content text, each opening the notice's web address when clicked. One window is made on
// the first notice and reused for every later one, so a new notice replaces the one on screen and
// slides in again; closing only hides it. Its tooltips (the whole of a cut text) show while it is
// not the active window, since a notice never takes the focus.
//
// Thread contract: main thread only.
#pragma once

#include <QLabel>
#include <QTimer>

#include "client/BandWindow.h"
#include "client/Notice.h"
#include "client/Slide.h"

namespace ferrolin {

class TSkinButton;

class Tfrm_msg : public TBandWindow {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 360;
  static constexpr int kClientHeight = 190;
  static constexpr int kStopAboveBottom = 250;
  static constexpr int kTitleLimit = 21;     // UTF-16 units shown before "..."
  static constexpr int kContentLimit = 134;  // likewise for the content

  Tfrm_msg();

  // Fills the popup with a notice and starts its slide from the bottom of the work area.
  void ShowNotice(const QString& title, const QString& titleUrl, const QString& nr,
                  const QString& nrUrl);

  void msg_titleClick();
  void msg_nrClick();
  void MlSkinButton1Click();
  void mlsknsystmbtn1Click();  // the close button
  void tmr1Timer();            // moves the window to where the slide is by now

  TSlide::TClock Clock = TSlide::SteadyNow;
  QString TitleUrl;
  QString ContentUrl;

  QLabel* lblCaption = nullptr;  // the band's text
  QLabel* msg_title = nullptr;
  QLabel* msg_nr = nullptr;
  QLabel* imgStrip = nullptr;
  TSkinButton* MlSkinButton1 = nullptr;
  QTimer* tmr1 = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void PaintEdge(QPainter& p) override;

 private:
  TSlide FSlide;
};

// The popup, or null before the first notice.
Tfrm_msg* MsgWindow();
// Shows a pushed notice. Makes the popup on the first call.
void ShowPushedNotice(const TNotice& notice);
// Frees the popup (at the end of the program).
void DestroyMsgWindow();

}  // namespace ferrolin
