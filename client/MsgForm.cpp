/*
 * Shows server-pushed notices in one popup that is kept in g_msg, made on the first
 * ShowPushedNotice and reused after that. ShowNotice cuts the texts, stores both web addresses and
 * starts a TSlide from the bottom of the work area. tmr1 then moves the window to the slide's
 * position on each tick until the slide ends. Release events on the two labels, caught by
 * eventFilter, and the details button all open the stored addresses.
 */
#include "client/MsgForm.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTextDocument>

#include "client/Product.h"
#include "client/Skin.h"
#include "client/SkinControls.h"
#include "client/WebAddress.h"

namespace ferrolin {
namespace {

Tfrm_msg* g_msg = nullptr;

QRect ScreenGeometry(bool workArea) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the rect is empty, so the slide runs between zero heights.
  if (!screen) return {};
  return workArea ? screen->availableGeometry() : screen->geometry();
}

// Shows `text` cut to `limit` UTF-16 units plus "...", with the whole text as the tooltip. A cut
// never keeps half of a surrogate pair. Pushed texts are never markup.
void SetCutText(QLabel* label, const QString& text, qsizetype limit) {
  // Texts within the limit are shown whole; a text of exactly 21 units stays uncut as a title.
  if (text.size() <= limit) {
    label->setText(text);
    label->setToolTip({});  // the previous notice's whole text must not linger
    return;
  }
  // For a 30-unit title, the cut normally keeps 21 units. If unit 21 is a high surrogate, it keeps
  // 20, so no half pair is shown before "...".
  const qsizetype keep = text[limit - 1].isHighSurrogate() ? limit - 1 : limit;
  label->setText(text.left(keep) + QStringLiteral("..."));
  // Tooltips render as rich text, so the whole text is converted to escaped plain text first.
  label->setToolTip(Qt::convertFromPlainText(text));
}

// The colour goes into the palette, not a style sheet, which the label's tooltip would inherit.
QLabel* MakeLabel(QWidget* parent, QRect geometry, const QFont& font, const QColor& color) {
  auto* label = new QLabel(parent);
  label->setGeometry(geometry);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  skin::SetTextColor(label, color);
  return label;
}

}  // namespace

// A window of its own rather than a tool window, so that taskbars list the notice by its title.
Tfrm_msg::Tfrm_msg()
    : TBandWindow(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint, kClientWidth,
                  kClientHeight, QColor(0xf7, 0xfa, 0xff)) {
  setWindowTitle(QStringLiteral("信息提示"));
  setAttribute(Qt::WA_ShowWithoutActivating);  // a notice must not take the keyboard from the user
  setAttribute(Qt::WA_AlwaysShowToolTips);
  skin::UseSkinToolTips();

  lblCaption = AddCaption(200, skin::YaHei(13));
  lblCaption->setText(ProductName + QStringLiteral("快讯"));
  mlsknsystmbtn1->setToolTip(QStringLiteral("关闭"));
  connect(mlsknsystmbtn1, &QAbstractButton::clicked, this, &Tfrm_msg::mlsknsystmbtn1Click);

  QFont bold = skin::YaHei(14);
  bold.setBold(true);
  msg_title = MakeLabel(ClientArea, {21, 13, 331, 17}, bold, skin::TipText);
  msg_title->setAlignment(Qt::AlignCenter);
  msg_nr = MakeLabel(ClientArea, {17, 47, 331, 97}, skin::YaHei(12), QColor(0x6b, 0x6b, 0x6b));
  msg_nr->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  msg_nr->setWordWrap(true);
  for (QLabel* label : {msg_title, msg_nr}) {
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(this);
  }
  imgStrip = new QLabel(ClientArea);
  imgStrip->setGeometry(0, 168, kClientWidth, 7);
  imgStrip->setPixmap(skin::NoticeStrip(kClientWidth, 7));
  MlSkinButton1 = new TSkinButton(QStringLiteral("查看详情>>"), ClientArea);
  MlSkinButton1->setGeometry(286, 160, 68, 20);
  MlSkinButton1->raise();  // over the strip
  connect(MlSkinButton1, &QAbstractButton::clicked, this, &Tfrm_msg::MlSkinButton1Click);

  tmr1 = new QTimer(this);
  tmr1->setInterval(TSlide::kStepTime);
  tmr1->setTimerType(Qt::PreciseTimer);
  connect(tmr1, &QTimer::timeout, this, &Tfrm_msg::tmr1Timer);
}

void Tfrm_msg::ShowNotice(const QString& title, const QString& titleUrl, const QString& nr,
                          const QString& nrUrl) {
  // The slide starts at the work area's bottom and ends 250 above the full screen's bottom. On a
  // 1080 screen with a 1040 work area it runs from 1040 to 830.
  const int bottom = ScreenGeometry(true).height();
  FSlide.Start(bottom, ScreenGeometry(false).height() - kStopAboveBottom, Clock());
  tmr1->start();
  // Right-aligned one pixel in: on a 1920-wide screen, x = 1920 − 360 − 1 = 1559.
  move(ScreenGeometry(false).width() - width() - 1, bottom);
  SetCutText(msg_title, title, kTitleLimit);
  TitleUrl = titleUrl;
  SetCutText(msg_nr, nr, kContentLimit);
  ContentUrl = nrUrl;
  // A popup already on screen is refilled and moved to the bottom, so the new notice slides in
  // again.
  show();
}

void Tfrm_msg::msg_titleClick() {
  OpenWebAddress(TitleUrl);
}

void Tfrm_msg::msg_nrClick() {
  OpenWebAddress(ContentUrl);
}

void Tfrm_msg::MlSkinButton1Click() {
  OpenWebAddress(ContentUrl);
}

void Tfrm_msg::mlsknsystmbtn1Click() {
  // The timer is stopped so a hidden popup is not moved further.
  tmr1->stop();
  close();
}

void Tfrm_msg::tmr1Timer() {
  const auto now = Clock();
  move(ScreenGeometry(false).width() - width() - 1, FSlide.TopAt(now));
  // The slide's time comes from Clock, so positions depend on elapsed time and not on the number
  // of ticks.
  if (FSlide.EndedAt(now)) tmr1->stop();
}

bool Tfrm_msg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const auto* label = static_cast<QLabel*>(watched);
    // A release counts only if it is a left-button release inside the label, so a press dragged
    // off the label opens nothing.
    if (mouse->button() == Qt::LeftButton && label->rect().contains(mouse->position().toPoint())) {
      if (watched == msg_title) msg_titleClick();
      if (watched == msg_nr) msg_nrClick();
      // Consumes the release so the label does not handle it as well.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void Tfrm_msg::PaintEdge(QPainter& p) {
  p.setPen(skin::HeaderBottom);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

Tfrm_msg* MsgWindow() {
  return g_msg;
}

void ShowPushedNotice(const TNotice& notice) {
  if (!g_msg) g_msg = new Tfrm_msg;
  g_msg->ShowNotice(notice.Title, notice.TitleUrl, notice.Nr, notice.NrUrl);
}

void DestroyMsgWindow() {
  delete g_msg;
  // Nulled so that a later notice makes a new popup instead of using the freed one.
  g_msg = nullptr;
}

}  // namespace ferrolin
