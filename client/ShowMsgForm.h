// Tfrm_showmsg: the toast, a small window that slides up at the bottom right of the screen (TSlide)
// and stops 100 pixels above the bottom, where it shrinks to its 20-pixel title band. It is created
// on first use, without owner, and reused for the program's life.
//
// Thread contract: main thread only.
#pragma once

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <chrono>

#include "client/Slide.h"

namespace ferrolin {

class Tfrm_showmsg : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 405;
  static constexpr int kHeight = 56;
  static constexpr int kStopAboveBottom = 100;
  static constexpr int kShrunkHeight = 20;

  Tfrm_showmsg();

  // Starts the slide from the bottom of the work area.
  void StartSlide();
  // Moves the window to where the slide is by now.
  void tmr1Timer();

  TSlide::TClock Clock = TSlide::SteadyNow;
  QTimer* tmr1 = nullptr;
  QLabel* lbl1 = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TSlide FSlide;
};

// The toast window, or null before the first ShowToast.
Tfrm_showmsg* ToastWindow();
// Shows `text` in the toast and starts its slide.
void ShowToast(const QString& text);
// Frees the toast window (at the end of the program).
void DestroyToast();

// How long a toast stays on its own before what follows it.
inline constexpr std::chrono::milliseconds kToastTime{2000};

}  // namespace ferrolin
