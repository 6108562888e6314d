// The pushed-notice popup in this process: its texts and cuts, its links, its slide and its reuse.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <chrono>
#include <cmath>

#include "client/MsgForm.h"
#include "client/Skin.h"
#include "client/SkinControls.h"
#include "middleware/formats/KvParcel.h"
#include "platform/ShellOpen.h"
#include "tests/gui/ClientTestSupport.h"

// Failures show the texts, not their UTF-16 units.
void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace ferrolin {
namespace {

// Warnings collected by RecordWarning. They are cleared in SetUp and before each click case.
QStringList g_warnings;

// Only warnings are kept, and nothing is passed on to the previous handler.
void RecordWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg) g_warnings << message;
}

class MsgFormTest : public testing::Test {
 protected:
  void SetUp() override {
    // Shell opens are recorded instead of carried out, and always report success.
    SetShellOpenHandler([this](const std::string& target) {
      opened_ << QString::fromStdString(target);
      return true;
    });
    g_warnings.clear();
    // The previous handler is kept so that TearDown can restore it.
    previousHandler_ = qInstallMessageHandler(RecordWarning);
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler_);
    SetShellOpenHandler({});
    // The popup outlives each test, so it is hidden here and does not carry over into the next
    // one.
    if (MsgWindow()) {
      MsgWindow()->hide();
      MsgWindow()->Clock = TSlide::SteadyNow;  // tests' clocks go with them
    }
  }

  // Shows a notice the way the receiver's handler does and returns the popup.
  Tfrm_msg* Show(const QString& title, const QString& titleUrl, const QString& nr,
                 const QString& nrUrl) {
    // All four goods are put, even when they are empty, as a pushed notice carries them.
    TKvParcel parcel;
    parcel.PutWideStringGoods("title", title.toStdU16String());
    parcel.PutWideStringGoods("title_url", titleUrl.toStdU16String());
    parcel.PutWideStringGoods("nr", nr.toStdU16String());
    parcel.PutWideStringGoods("nr_url", nrUrl.toStdU16String());
    ShowPushedNotice(NoticeFromParcel(parcel));
    // The popup is one shared window, so every call returns the same pointer.
    return MsgWindow();
  }

  QStringList opened_;
  QtMessageHandler previousHandler_ = nullptr;
};

TEST_F(MsgFormTest, LongTextsAreCutWithTheWholeTextAsPlainTooltip) {
  // One character outside the BMP, which takes two UTF-16 units.
  const QString emoji = QStringLiteral("\U0001F600");
  const struct {
    const char* name;
    QString text;
    bool isTitle;
    QString shown;  // empty: the whole text, no tooltip
  } cases[] = {
      {"title of 20", QString(20, u'标'), true, {}},
      {"title of 21", QString(21, u'标'), true, {}},
      {"title of 22", QString(22, u'标'), true, QString(21, u'标') + "..."},
      {"title ending in a whole pair", QString(19, u'a') + emoji, true, {}},
      {"pair kept before the cut", QString(19, u'a') + emoji + "b", true,
       QString(19, u'a') + emoji + "..."},
      {"cut through a pair", QString(20, u'a') + emoji, true, QString(20, u'a') + "..."},
      {"markup in the title", QStringLiteral("<b>粗</b><img src=x>"), true, {}},
      {"content of 134", QString(134, u'内'), false, {}},
      {"content of 135", QString(135, u'内'), false, QString(134, u'内') + "..."},
      {"content cutting a pair", QString(133, u'c') + emoji + "d", false,
       QString(133, u'c') + "..."},
      {"markup in long content", QStringLiteral("<i>x</i>") + QString(130, u'y'), false,
       QStringLiteral("<i>x</i>") + QString(126, u'y') + "..."},
  };
  // A title shows at most 21 units and content at most 134, or the first units plus "...". A cut
  // never splits a pair. For example, 20 a's plus the emoji is 22 units, and the cut at 21 falls
  // inside the pair, so only the 20 a's are kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tfrm_msg* popup = c.isTitle ? Show(c.text, {}, QStringLiteral("内容"), {})
                                : Show(QStringLiteral("标题"), {}, c.text, {});
    QLabel* label = c.isTitle ? popup->msg_title : popup->msg_nr;
    // The markup content case is 8 + 130 = 138 units. Its first 134 units are 8 + 126, and the
    // tags appear as literal text.
    EXPECT_EQ(label->text(), c.shown.isEmpty() ? c.text : c.shown);
    // Plain text, so markup in a pushed text is shown as characters and never rendered.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    if (c.shown.isEmpty()) {
      EXPECT_EQ(label->toolTip(), "");
    } else {  // the tooltip renders to exactly the pushed characters
      // The tooltip is HTML whose parsed text is exactly the pushed text, so any markup in it must
      // arrive escaped.
      EXPECT_EQ(QTextDocumentFragment::fromHtml(label->toolTip()).toPlainText(), c.text);
    }
  }
}

TEST_F(MsgFormTest, ClicksOpenOnlyWebAddressesAndLogWhatTheyRefuse) {
  const struct {
    QString address;
    QString opened;  // empty: nothing opens
    bool logged;
  } cases[] = {
      {"", {}, false},
      {"   ", {}, false},
      {"http://portal.test/brandolv2/pages/a.html", "http://portal.test/brandolv2/pages/a.html",
       false},
      {" HTTPS://portal.test/b?x=1 ", "HTTPS://portal.test/b?x=1", false},
      {"http://portal.test/运价?港口=深圳", "http://portal.test/运价?港口=深圳", false},
      {"file:///etc/passwd", {}, true},
      {"file:///x\nhttp://portal.test/", {}, true},
      {"/usr/bin/xterm", {}, true},
      {"update.bat", {}, true},
      {"C:\\Windows\\run.bat", {}, true},
      {"javascript:alert(1)", {}, true},
      {"ftp://portal.test/x", {}, true},
      {"http://", {}, true},
  };
  // Each address serves as both the title and content URL. Three clicks follow, and each one
  // either opens the trimmed address once or logs one warning. Blank addresses do neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    opened_.clear();
    g_warnings.clear();
    Tfrm_msg* popup = Show(QStringLiteral("标题"), c.address, QStringLiteral("内容"), c.address);
    QTest::mouseClick(popup->msg_title, Qt::LeftButton);
    QTest::mouseClick(popup->msg_nr, Qt::LeftButton);
    QTest::mouseClick(popup->MlSkinButton1, Qt::LeftButton);
    EXPECT_EQ(opened_, c.opened.isEmpty() ? QStringList() : QStringList(3, c.opened));
    EXPECT_EQ(g_warnings.size(), c.logged ? 3 : 0) << g_warnings.join('\n').toStdString();
    for (const QString& warning : g_warnings) {
      EXPECT_TRUE(warning.contains("Refused to open")) << warning.toStdString();
      // Even for the address with an embedded newline, each warning stays on one line.
      EXPECT_FALSE(warning.contains('\n'));
    }
  }
}

TEST_F(MsgFormTest, TitleOpensItsAddressContentAndButtonTheNoticeAddress) {
  Tfrm_msg* popup = Show(QStringLiteral("标题"), "http://portal.test/t", QStringLiteral("内容"),
                         "http://portal.test/n");
  QTest::mouseClick(popup->msg_title, Qt::LeftButton);
  QTest::mouseClick(popup->msg_nr, Qt::LeftButton);
  QTest::mouseClick(popup->MlSkinButton1, Qt::LeftButton);
  // The button opens the content address, the same as a click on the content.
  EXPECT_EQ(opened_,
            QStringList({"http://portal.test/t", "http://portal.test/n", "http://portal.test/n"}));
}

TEST_F(MsgFormTest, SlidesUpFromTheWorkAreaAndStops250AboveTheBottom) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  Tfrm_msg* popup =
      Show(QStringLiteral("运价上调通知"), "http://portal.test/t",
           QStringLiteral("自下周一起，华南至欧洲航线的海运运价上调，请及时查看最新报价。"),
           "http://portal.test/n");
  // These sizes and positions are in logical pixels of the popup's client area.
  EXPECT_EQ(popup->ClientArea->size(), QSize(360, 190));
  EXPECT_EQ(popup->ClientArea->geometry().bottom(), popup->rect().bottom());
  EXPECT_TRUE(popup->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(popup->windowTitle(), "信息提示");
  EXPECT_EQ(popup->lblCaption->text(), "Tarvello快讯");
  EXPECT_EQ(popup->msg_title->geometry(), QRect(21, 13, 331, 17));
  EXPECT_EQ(popup->msg_nr->geometry(), QRect(17, 47, 331, 97));
  EXPECT_EQ(popup->MlSkinButton1->geometry(), QRect(286, 160, 68, 20));
  EXPECT_EQ(popup->MlSkinButton1->text(), "查看详情>>");
  EXPECT_EQ(popup->imgStrip->geometry(), QRect(0, 168, 360, 7));

  // The slide follows the time elapsed, 2 pixels per 15 ms, however often the timer ticks; it ends
  // on the first top at or above the line, as stepping 2 pixels at a time does.
  const int distance = work.height() - (screen.height() - 250);
  // `endTop` rounds the distance up to an even number of pixels. For example, with the work area
  // at 1041 and the screen at 1080, the distance is 211, and the slide stops at 1041 − 212 = 829.
  const int endTop = work.height() - 2 * ((distance + 1) / 2);
  for (const int tickMs : {1, 15, 16, 40}) {
    SCOPED_TRACE(tickMs);
    std::chrono::milliseconds now{1000};
    // The lambda refers to the local `now`, so TearDown replaces it before `now` is gone.
    popup->Clock = [&now] { return now; };
    Show(QStringLiteral("运价上调通知"), {}, QStringLiteral("内容"), {});
    // Each Show starts the slide again at the bottom of the work area.
    EXPECT_EQ(popup->y(), work.height());
    ASSERT_TRUE(popup->tmr1->isActive());
    EXPECT_EQ(popup->tmr1->interval(), 15);
    int lastTop = popup->y();
    // The 60 s limit ends the loop if the slide never stops.
    while (popup->tmr1->isActive() && now < std::chrono::milliseconds(60000)) {
      now += std::chrono::milliseconds(tickMs);
      popup->tmr1Timer();
      ASSERT_LE(popup->y(), lastTop);
      ASSERT_EQ(popup->x(), screen.width() - popup->width() - 1);
      lastTop = popup->y();
      // 900 ms is 60 steps of 15 ms, and at 2 pixels a step that is 120 pixels.
      if (now == std::chrono::milliseconds(1000 + 15 * 60)) {
        EXPECT_EQ(popup->y(), work.height() - 120) << "halfway in time, halfway up";
      }
    }
    const double seconds = (now.count() - 1000) / 1000.0;
    // At 2 pixels per 15 ms, 1.9 s ± 20% is a rise of about 200 to 300 pixels, so the test relies
    // on a work area close to the screen's height.
    EXPECT_NEAR(seconds, 1.9, 1.9 * 0.2);
    EXPECT_EQ(popup->y(), endTop);
  }

  QImage shot;
  const QPoint band = popup->pos() + QPoint(250, 15);
  // The first point lies in the caption band and the second in the light client area. The screen
  // is grabbed until both show those colours, which means the popup has been painted.
  const QPoint client = popup->pos() + QPoint(10, 30 + 150);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return QColor(shot.pixel(band)).blue() > 150 && QColor(shot.pixel(band)).red() < 80 &&
               QColor(shot.pixel(client)).lightness() > 240;
      },
      10000));
  test::KeepScreenshot(shot.copy(popup->frameGeometry().adjusted(-20, -20, 20, 20)), "notice");
}

// The relative luminance contrast of two colours (WCAG 2).
double Contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      // Converts each sRGB channel to linear light, then weights the channels by how bright each
      // looks.
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // The lighter luminance is divided by the darker, each plus 0.05, which gives a value from 1 to
  // 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QWidget* ShownToolTip() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // QTipLabel is the class of the window that QToolTip shows, found among the top-level widgets.
    if (w->inherits("QTipLabel") && w->isVisible()) return w;
  }
  return nullptr;
}

TEST_F(MsgFormTest, CutTextsShowReadableTooltipsWhileThePopupIsNotActive) {
  const QString title = QStringLiteral("关于华南至欧洲航线海运运价自下周一起全面上调的重要通知");
  const QString content = QString(140, u'运');
  Tfrm_msg* popup = Show(title, {}, content, {});
  while (popup->tmr1->isActive()) popup->tmr1Timer();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
  QWidget other;  // the user works in another window meanwhile
  other.setGeometry(50, 50, 200, 100);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ASSERT_FALSE(popup->isActiveWindow());
  // This attribute is what lets tooltips appear while the popup is not the active window.
  EXPECT_TRUE(popup->testAttribute(Qt::WA_AlwaysShowToolTips));

  for (QLabel* label : {popup->msg_title, popup->msg_nr}) {
    SCOPED_TRACE(label == popup->msg_title ? "title" : "content");
    const QString whole = label == popup->msg_title ? title : content;
    QTest::mouseMove(label, QPoint(40, 8));
    QTest::mouseMove(label, QPoint(42, 9));
    QWidget* tip = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (tip = ShownToolTip()) != nullptr && QToolTip::text().contains(whole); },
        10000));
    // The tip's pixels on the screen: its background, and the colour farthest from it (the
    // glyphs' cores).
    QImage image;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (!tip->windowHandle() || !tip->windowHandle()->isExposed()) return false;
          image = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(tip->geometry());
          // Waits until the tip's top middle shows the skin's tooltip background, which means the
          // tip has been painted.
          return image.pixelColor(image.width() / 2, 3) == skin::TipBackground;
        },
        10000));
    const QColor background = image.pixelColor(image.width() / 2, 3);
    // Starts at 1, the lowest contrast possible, and keeps the highest contrast found.
    double best = 1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        best = std::max(best, Contrast(background, image.pixelColor(x, y)));
      }
    }
    // 4.5:1 is the minimum contrast that WCAG 2 sets for normal text at level AA.
    EXPECT_GE(best, 4.5) << background.name().toStdString();
    EXPECT_GT(background.lightness(), 200) << "a light tip, not the label's transparent black";
    if (label == popup->msg_title) {
      QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      test::KeepScreenshot(
          shot.copy(popup->frameGeometry().united(tip->geometry()).adjusted(-20, -20, 20, 20)),
          "notice-tooltip");
    }
  }
  QToolTip::hideText();
}

TEST_F(MsgFormTest, ANewNoticeReplacesTheShownOneAndSlidesAgain) {
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  Tfrm_msg* popup = Show(QString(30, u'旧'), "http://portal.test/old", QString(140, u'旧'),
                         "http://portal.test/old-nr");
  std::chrono::milliseconds now{0};
  popup->Clock = [&now] { return now; };
  // ShowNotice is called again after the clock is installed, so the slide starts at time 0.
  popup->ShowNotice(QString(30, u'旧'), {}, QString(140, u'旧'), {});
  now += std::chrono::milliseconds(300);
  popup->tmr1Timer();
  // After 300 ms the popup has started to rise, so the reset below can be seen.
  ASSERT_LT(popup->y(), work.height());

  TKvParcel onlyTitle;  // the other goods are missing and read as empty
  onlyTitle.PutWideStringGoods("title", u"新通知");
  ShowPushedNotice(NoticeFromParcel(onlyTitle));
  // The new notice reuses the window, puts it back at the bottom, restarts the slide and clears
  // the old addresses and tooltips.
  EXPECT_EQ(MsgWindow(), popup);
  EXPECT_EQ(popup->y(), work.height());
  EXPECT_TRUE(popup->tmr1->isActive());
  EXPECT_EQ(popup->msg_title->text(), "新通知");
  EXPECT_EQ(popup->msg_title->toolTip(), "");
  EXPECT_EQ(popup->msg_nr->text(), "");
  EXPECT_EQ(popup->msg_nr->toolTip(), "");
  EXPECT_EQ(popup->TitleUrl, "");
  EXPECT_EQ(popup->ContentUrl, "");
  QTest::mouseClick(popup->msg_title, Qt::LeftButton);
  EXPECT_TRUE(opened_.isEmpty());
}

TEST_F(MsgFormTest, CloseOnlyHidesAndTheNextNoticeReusesTheWindow) {
  Tfrm_msg* popup = Show(QStringLiteral("一"), {}, QStringLiteral("内容"), {});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
  // mlsknsystmbtn1 is the popup's close button. Closing stops the timer and keeps the window.
  QTest::mouseClick(popup->mlsknsystmbtn1, Qt::LeftButton);
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(popup->tmr1->isActive());
  EXPECT_EQ(MsgWindow(), popup);

  EXPECT_EQ(Show(QStringLiteral("二"), {}, QStringLiteral("内容"), {}), popup);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_EQ(popup->msg_title->text(), "二");
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest does so to register them) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  // Otherwise, hiding the last visible window, such as the popup, would quit the application
  // during a test.
  QApplication::setQuitOnLastWindowClosed(false);
  const int result = RUN_ALL_TESTS();
  // The shared popup is destroyed while the application still exists.
  ferrolin::DestroyMsgWindow();
  return result;
}
