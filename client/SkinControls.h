// The skinned controls of the client's windows: the picture tab strip, picture and caption
// buttons, and the underlined link. They draw themselves with the pictures of Skin.h.
//
// Thread contract: main thread only.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "client/Skin.h"

namespace ferrolin {

// A strip of picture tabs, each 110 × 123 with its picture at (34, 33) and caption at (27, 85).
// A press on a tab that is not the current one makes it current and raises Change; then every press
// raises MouseDown. Setting the index in code raises nothing.
class TSkinPageControl : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTabWidth = 110;
  static constexpr int kTabHeight = 123;
  static constexpr int kStripOffset = -2;

  TSkinPageControl(const QStringList& captions, QWidget* parent);

  int TabIndex() const { return FTabIndex; }
  void SetTabIndex(int index);
  int TabCount() const { return static_cast<int>(FCaptions.size()); }
  QRect TabRect(int index) const;

 signals:
  void Change();
  void MouseDown(Qt::MouseButton button, QPoint globalPos);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  int TabAt(QPoint pos) const;

  QStringList FCaptions;
  int FTabIndex = -1;
  int FHotIndex = -1;
};

// A button drawn as a picture in its normal, hot and pressed (or checked) states.
class TSkinImageButton : public QAbstractButton {
  Q_OBJECT

 public:
  TSkinImageButton(skin::TButtonFace face, QWidget* parent);

  // A pressed state kept by the owner (drawn as pressed until it is cleared).
  bool Pressed() const { return FPressed; }
  void SetPressed(bool pressed);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  skin::TButtonFace FFace;
  bool FPressed = false;
};

// A button with a caption in white on a picture face, in its normal, hot and pressed states.
class TSkinButton : public QAbstractButton {
  Q_OBJECT

 public:
  TSkinButton(const QString& caption, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

// A link text, underlined while the mouse is over it. Its Hint holds a value for the click handler.
class TSkinUrlButton : public QLabel {
  Q_OBJECT

 public:
  TSkinUrlButton(const QString& caption, QWidget* parent);

  QString Hint;

 signals:
  void Clicked();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace ferrolin
