// Tfrm_upgrade: the upgrade window, a view of one upgrade check (TUpgradeController, which it
// owns): the memo shows the check's account, the bar its download, and "开始升级" starts it.
//
// The main window makes it hidden for an automatic upgrade (its Timer1 then starts the check a
// second later) or shown from the tray's hidden "软件升级" item, where the user starts the check.
//
// Thread contract: main thread only.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>

#include "client/BandWindow.h"
#include "client/UpgradeController.h"

namespace ferrolin {

class TSkinButton;

class Tfrm_upgrade : public TBandWindow {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 439;
  static constexpr int kClientHeight = 224;

  // A window without owner that shows `controller`'s check, and owns it.
  explicit Tfrm_upgrade(TUpgradeController* controller);
  ~Tfrm_upgrade() override;

  // True from the start of a check until it has ended (the program may be ending by then).
  bool Upgrading() const { return Controller->Upgrading(); }

  void MlSkinButton1Click();  // "开始升级"
  void MlSkinButton2Click();  // "取消"
  void Timer1Timer();

  QLabel* nclbl1 = nullptr;  // the title band's text
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* lbl1 = nullptr;
  QProgressBar* ProgressBar2 = nullptr;
  TSkinButton* MlSkinButton1 = nullptr;
  TSkinButton* MlSkinButton2 = nullptr;
  QTimer* Timer1 = nullptr;
  TUpgradeController* Controller;

 protected:
  void showEvent(QShowEvent* event) override;
  void PaintEdge(QPainter& p) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void FormShow();
  void ShowController();
};

}  // namespace ferrolin
