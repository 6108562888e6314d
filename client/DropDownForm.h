// TForm3: the header drop-down, a borderless white list of three links under the main window's menu
// button. Picking a link opens it in the default browser; the list closes as soon as the mouse
// leaves it or is pressed on it, and frees itself when it closes.
//
// Thread contract: main thread only.
#pragma once

#include <QStringList>
#include <QWidget>

namespace ferrolin {

class TForm3 : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 119;
  static constexpr int kHeight = 99;
  static constexpr int kItemHeight = 32;

  // `addresses` are the links of the three entries, in order.
  TForm3(QWidget* owner, const QStringList& addresses);

  int TabIndex() const { return FTabIndex; }
  QRect ItemRect(int index) const { return {0, index * kItemHeight, kWidth, kItemHeight}; }

  void MlSkinPageControl1Change();
  void MlSkinPageControl1MouseDown();
  void MlSkinPageControl1MouseLeave();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  int ItemAt(QPoint pos) const;

  QStringList FAddresses;
  int FTabIndex = -1;
  int FHotIndex = -1;
};

}  // namespace ferrolin
