// The client's windows at a scale factor of 2: the skin's pictures are drawn at the screen's pixel
// ratio rather than scaled up from 1×, and every window renders at twice its pixels. Each window
// is kept as a screenshot for a person to look at.
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>

#include "client/ClientSession.h"
#include "client/DropDownForm.h"
#include "client/MainForm.h"
#include "client/MsgForm.h"
#include "client/ShowMsgForm.h"
#include "client/Skin.h"
#include "client/UpgradeForm.h"
#include "middleware/formats/KvParcel.h"
#include "tests/gui/ClientTestSupport.h"

namespace ferrolin {
namespace {

// The scale factor that main sets through QT_SCALE_FACTOR. Every picture and screenshot below is
// checked against it.
constexpr qreal kRatio = 2;

// Renders `widget` as the screen shows it and keeps the picture.
QImage Shot(QWidget* widget, const QString& name) {
  // grab() renders at the widget's device pixel ratio, so a 400×300 widget gives an 800×600 pixmap
  // with ratio 2.
  const QPixmap pixmap = widget->grab();
  EXPECT_EQ(pixmap.devicePixelRatio(), kRatio) << name.toStdString();
  EXPECT_EQ(pixmap.size(), widget->size() * kRatio) << name.toStdString();
  test::KeepScreenshot(pixmap.toImage(), QStringLiteral("hidpi-") + name);
  // The image is returned so that callers can compare pixels, as the logo check on the main window
  // does.
  return pixmap.toImage();
}

// Each test gets its own local HTTP server, whose host is written into the program folder, and a
// temporary directory that holds that folder until the fixture is destroyed.
class HiDpiWindowTest : public testing::Test {
 protected:
  test::TLocalHttpServer server_;
  QTemporaryDir dir_;
};

TEST_F(HiDpiWindowTest, SkinPicturesCarryTheScreensRatio) {
  // If the application did not take the scale factor, every case would fail for that reason alone,
  // so the test stops here.
  ASSERT_EQ(qApp->devicePixelRatio(), kRatio);
  const struct {
    const char* name;
    QPixmap picture;
    QSize logical;
  } cases[] = {
      {"logo", skin::Logo(), {27, 26}},
      {"tab", skin::TabPicture(2), {48, 48}},
      {"button",
       skin::ButtonFace(skin::TButtonFace::Menu, skin::TButtonState::Hot, {29, 29}),
       {29, 29}},
      {"text button", skin::TextButtonFace(skin::TButtonState::Disabled, {141, 29}), {141, 29}},
      {"header", skin::HeaderBackground(994, 123), {994, 123}},
      {"strip", skin::NoticeStrip(360, 7), {360, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.picture.devicePixelRatio(), kRatio);
    // The logical size must match the listed one. For example, the header at 994×123 carries
    // 1988×246 device pixels.
    EXPECT_EQ(c.picture.deviceIndependentSize().toSize(), c.logical);
  }
}

TEST_F(HiDpiWindowTest, EveryWindowAtTwiceItsPixels) {
  const QString appDir = test::MakeProgramFolder(
      dir_, server_.Host(),
      QStringLiteral("[info]\r\ntitle=泰维洛国际货运代理服务平台\r\ntel=0755-8888-6666 转 8001\r\n")
          .toUtf8());
  Tfrm_main form(appDir);
  form.show();
  // The window is exposed and painted before it is grabbed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  const QImage main = Shot(&form, QStringLiteral("main-window"));

  // The logo is the 2× picture itself, pixel for pixel, not a 1× one scaled up.
  const QImage logo = skin::Logo().toImage().convertToFormat(QImage::Format_ARGB32);
  const QLabel* logoLabel = nullptr;
  // The logo label is the direct child of MlSkinPanel3 that has a pixmap and sits at y 5. If
  // several labels match, the last one wins.
  for (auto* label : form.MlSkinPanel3->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    if (!label->pixmap().isNull() && label->y() == 5) logoLabel = label;
  }
  ASSERT_NE(logoLabel, nullptr);
  // The label's logical position in the form, doubled, is where the logo starts in the screenshot.
  // For example, (10, 5) becomes (20, 10).
  const QPoint at = logoLabel->mapTo(&form, QPoint(0, 0)) * kRatio;
  int opaque = 0, same = 0;
  for (int y = 0; y < logo.height(); ++y) {
    for (int x = 0; x < logo.width(); ++x) {
      // Only fully opaque logo pixels are compared, because translucent ones are blended with the
      // panel beneath. Points outside the screenshot are skipped.
      if (qAlpha(logo.pixel(x, y)) != 255 || !main.rect().contains(at + QPoint(x, y))) continue;
      ++opaque;
      // Setting alpha to full on both sides makes only the RGB values count.
      same += (main.pixel(at + QPoint(x, y)) | 0xff000000) == (logo.pixel(x, y) | 0xff000000);
    }
  }
  // This keeps the check from passing on a logo that was hardly compared at all. At 2×, the 27×26
  // logo has 54×52 = 2808 pixels.
  EXPECT_GT(opaque, 1500);
  EXPECT_EQ(same, opaque);

  TKvParcel notice;
  notice.PutWideStringGoods("title", u"运价上调通知");
  notice.PutWideStringGoods("nr",
                            u"自下周一起，华南至欧洲航线的海运运价上调，请及时查看最新报价。");
  ShowPushedNotice(NoticeFromParcel(notice));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(MsgWindow()));
  Shot(MsgWindow(), QStringLiteral("notice"));
  MsgWindow()->hide();

  ShowToast(QStringLiteral("请检查网络是否连接！"));
  Shot(ToastWindow(), QStringLiteral("toast"));
  ToastWindow()->hide();

  auto upgrade = std::make_unique<Tfrm_upgrade>(form.Session->NewUpgradeController());
  upgrade->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(upgrade.get()));
  // With the button disabled, the screenshot shows the disabled text-button face.
  upgrade->MlSkinButton1->setEnabled(false);
  Shot(upgrade.get(), QStringLiteral("upgrade-disabled"));
  upgrade.reset();

  // The click handler is called directly. It must create Form3 before the test can wait on it.
  form.MlSkinImageButton3Click();
  ASSERT_TRUE(form.Form3);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Form3));
  Shot(form.Form3, QStringLiteral("drop-down"));
  form.Form3->close();
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  // Qt reads this variable when the application is created, so it must be set before the tests
  // start.
  qputenv("QT_SCALE_FACTOR", "2");
  return ferrolin::test::RunClientWindowTests(argc, argv);
}
