/*
 * Builds and runs the uninstaller's fixed-size window in code. The constructor creates the banner,
 * the labels, the progress bar, the rule and two buttons at fixed positions, then sets the title
 * and replaces "%s" in the label captions with the product title. Captions are kept in a widget
 * property and shown as rich text, with the letter after '&' underlined. LoadLog must fill the log
 * lines before the uninstall button is clicked. btPreClick passes those lines to
 * RunUninstallSteps, moves the progress bar from its callback and keeps the refused entries.
 */
#include "uninstall/UnInstallForm.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <filesystem>

#include "uninstall/UninstallLog.h"

namespace ferrolin {
namespace {

QString Text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// Every control uses the same 12-pixel font; the families are tried in the order listed.
QFont DialogFont(bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                    QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC")});
  font.setPixelSize(12);
  font.setBold(bold);
  return font;
}

// A light banner, so that the two labels on it stay readable.
QPixmap DrawBanner() {
  QPixmap banner(506, 60);
  QPainter painter(&banner);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient background(0, 0, 506, 0);
  background.setColorAt(0, QColor(0xff, 0xff, 0xff));
  background.setColorAt(1, QColor(0xd6, 0xe6, 0xf7));
  painter.fillRect(banner.rect(), background);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x2f, 0x6f, 0xb5));
  QPainterPath box;
  box.addRoundedRect(QRectF(446, 12, 36, 36), 6, 6);
  painter.drawPath(box);
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(455, 28, 18, 4));  // a minus sign: taking away
  painter.setPen(QColor(0xa0, 0xa0, 0xa0));
  painter.drawLine(0, 59, 505, 59);
  return banner;
}

constexpr const char* kCaption = "Caption";

// A label shows its caption with "&X" drawn as an underlined X and "&&" as "&", as labels did where
// these captions come from; the caption itself stays in the property "Caption".
void SetCaption(QLabel* label, const QString& caption) {
  // Stores the raw caption first, so FillLabelCaptions and Caption can read it back later.
  label->setProperty(kCaption, caption);
  QString shown;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    // A '&' as the last character has nothing to mark, so the else branch shows it as itself. For
    // example, "卸载(&U)" becomes "卸载(<u>U</u>)".
    if (caption[i] == u'&' && i + 1 < caption.size()) {
      ++i;
      shown += caption[i] == u'&' ? QStringLiteral("&amp;")
                                  : QStringLiteral("<u>") + QString(caption[i]).toHtmlEscaped() +
                                        QStringLiteral("</u>");
    } else {
      // Escaping each character keeps a '<' or '&' in a caption from being read as markup.
      shown += QString(caption[i]).toHtmlEscaped();
    }
  }
  label->setTextFormat(Qt::RichText);
  label->setText(shown);
  // Labels without word wrap grow to fit their text; wrapping labels keep the size their caller
  // set.
  if (!label->wordWrap()) label->adjustSize();
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int x, int y,
                  bool bold = false) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(DialogFont(bold));
  label->move(x, y);
  SetCaption(label, caption);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int x) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFont(DialogFont(false));
  button->setGeometry(x, 312, 75, 22);
  return button;
}

}  // namespace

Tfrm_uninstall::Tfrm_uninstall(TUninstallContext context, std::string title, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      context_(std::move(context)),
      title_(std::move(title)) {
  setObjectName(QStringLiteral("frmuninstall"));
  // The window is fixed at 506 by 342, which matches the 506-pixel banner and the coordinates used
  // below.
  setFixedSize(506, 342);
  setFont(DialogFont(false));
  // The controls must exist before FillLabelCaptions runs, because it only finds labels already
  // parented to the window.
  CreateControls();
  setWindowTitle(Text(title_));
  FillLabelCaptions();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centers the window on the primary screen; with no screen it keeps its default position.
    move(screen->geometry().center() - rect().center());
  }
}

void Tfrm_uninstall::CreateControls() {
  Image5 = new QLabel(this);
  Image5->setObjectName(QStringLiteral("Image5"));
  Image5->setGeometry(0, 0, 506, 60);
  Image5->setPixmap(DrawBanner());

  Label20 = MakeLabel(this, "Label20", QStringLiteral("卸载“%s”"), 16, 13, true);
  Label21 = MakeLabel(this, "Label21", QStringLiteral("从您的计算机中卸载“%s”"), 16, 35);
  Label1 = MakeLabel(this, "Label1",
                     QStringLiteral("简体中文=这个向导将引导您卸载计算机中“%s”，请点击“卸载(&U)"
                                    "”按钮，开始进行卸载程序操作。"),
                     8, 84);
  // Set after MakeLabel, so the label was first sized to one line; setFixedSize below then gives
  // it its final box.
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label1->setFixedSize(465, 37);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(16, 144, 465, 17);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->hide();

  Bevel1 = new QFrame(this);
  Bevel1->setObjectName(QStringLiteral("Bevel1"));
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->setGeometry(0, 297, 504, 2);

  btPre = MakeButton(this, "btPre", QStringLiteral("卸载(&U)"), 326);
  btNext = MakeButton(this, "btNext", QStringLiteral("取消(&C)"), 406);
  connect(btPre, &QPushButton::clicked, this, &Tfrm_uninstall::btPreClick);
  connect(btNext, &QPushButton::clicked, this, &Tfrm_uninstall::btNextClick);
}

bool Tfrm_uninstall::LoadLog(std::string& error) {
  FLogItems.clear();
  std::error_code missing;
  // The error_code overload does not throw. If existence cannot be checked, the log is treated as
  // missing, which succeeds with no items.
  if (!std::filesystem::exists(context_.LogFileName, missing)) return true;
  return LoadLogLines(context_.LogFileName, FLogItems, error);
}

void Tfrm_uninstall::FillLabelCaptions() {
  const QString title = Text(title_);
  for (QLabel* label : findChildren<QLabel*>()) {
    const QString caption = label->property(kCaption).toString();
    // Works on the stored caption, so each replaced label keeps its '&' markers. Once filled, no
    // "%s" is left unless the title itself holds one.
    if (caption.contains(QStringLiteral("%s"))) {
      SetCaption(label, QString(caption).replace(QStringLiteral("%s"), title));
    }
  }
}

QString Tfrm_uninstall::Caption(const QLabel* label) {
  return label->property(kCaption).toString();
}

void Tfrm_uninstall::btPreClick() {
  ProgressBar1->show();
  // Fewer than two log lines give a negative maximum and stop here. With five lines the bar runs
  // from 0 to 3 and starts at 1; with exactly two it runs from 0 to 0.
  const int maximum = static_cast<int>(FLogItems.size()) - 2;
  if (maximum < 0) {
    QMessageBox::critical(this, windowTitle(), QStringLiteral("卸载记录缺失或不完整，无法卸载。"));
    return;
  }
  ProgressBar1->setRange(0, maximum);
  ProgressBar1->setValue(std::min(1, maximum));
  // Repaints directly because the steps run on this thread without returning to the event loop.
  ProgressBar1->repaint();
  // The callback moves the bar to each position the steps report, and the returned list is kept
  // for RefusedEntries.
  refused_ = RunUninstallSteps(FLogItems, title_, context_, [this](int position) {
    ProgressBar1->setValue(position);
    ProgressBar1->repaint();
  });
  QMessageBox::information(this, windowTitle(),
                           QStringLiteral("已经将“%1”从您的电脑中移除！！！").arg(Text(title_)));
  close();
}

void Tfrm_uninstall::btNextClick() {
  close();
}

}  // namespace ferrolin
