// Tfrm_showdialog: a small stay-on-top window with a second embedded browser (wb2). It is created
// hidden at start-up; when shown it loads DialogUrl.
//
// Thread contract: main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include "client/Chromium.h"

namespace ferrolin {

class Tfrm_showdialog : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 554;
  static constexpr int kHeight = 290;

  explicit Tfrm_showdialog(QWidget* owner);

  QString DialogUrl;
  QPointer<TChromium> wb2;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void FormShow();
};

}  // namespace ferrolin
