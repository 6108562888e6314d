// The skinned controls of the client's windows: the picture tab strip, picture and caption
// buttons, the header's labels and the underlined link. They draw themselves with the pictures of
// Skin.h; every button has a disabled face of its own.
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

// A one-line label that keeps its home rectangle while its caption fits there. A longer caption
// grows it to the left, its right edge kept, as far as `leftLimit`; past that the caption ends in
// "…" and the whole caption is the tooltip. A companion picture keeps its distance to the left
// edge.
class TSkinLabel : public QLabel {
  Q_OBJECT

 public:
  TSkinLabel(QRect home, int leftLimit, Qt::Alignment alignment, QWidget* parent);

  void SetCaption(const QString& caption);
  QString Caption() const { return FCaption; }
  void SetCompanion(QWidget* picture);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void Fit();

  QRect FHome;
  int FLeftLimit;
  Qt::Alignment FAlignment;
  QString FCaption;
  QWidget* FCompanion = nullptr;
  int FCompanionOffset = 0;  // from the companion's left to the label's
};

// A button drawn as a picture in its normal, hot, pressed (or checked) and disabled states.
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

// A button with a caption in white on a picture face, in its normal, hot and pressed states; greyed
// when disabled.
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
