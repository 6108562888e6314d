// The client's windows in this process, against a local HTTP server: start-up settings, the main
// window and its browser policy, tray, toast, drop-down and the single-instance channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QLocalSocket>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTextDocumentFragment>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QtEndian>
#include <chrono>

#include "client/Chromium.h"
#include "client/ClientSession.h"
#include "client/DropDownForm.h"
#include "client/MainForm.h"
#include "client/QtMessageLoop.h"
#include "client/QtTranslations.h"
#include "client/ShowDialogForm.h"
#include "client/ShowMsgForm.h"
#include "client/SingleInstance.h"
#include "client/Skin.h"
#include "client/UpgradeForm.h"
#include "platform/Connectivity.h"
#include "platform/RegistryStore.h"
#include "platform/ShellOpen.h"
#include "tests/gui/ClientTestSupport.h"

namespace ferrolin {
namespace {

using test::TLocalHttpServer;

// One limit, 60 seconds, serves every wait that depends on the web engine: page loads, process
// exits and screen checks that need a painted page.
constexpr int kLoadTimeoutMs = 60000;

// Waits until `browser` has finished loading `url`, successfully or with an error (a load that was
// stopped for another does not count).
bool WaitForLoaded(TChromium* browser, const QUrl& url) {
  // Latches: once the wanted URL has finished, later signals for other loads cannot clear it
  // again.
  bool done = false;
  // The browser is the connection's context object, so the lambda is dropped if the browser is
  // destroyed first.
  const auto connection = QObject::connect(
      browser->page(), &QWebEnginePage::loadingChanged, browser,
      [&](const QWebEngineLoadingInfo& info) {
        // Both success and failure end the wait, so a test that expects an error page can use the
        // same helper; a started or stopped status for this URL leaves `done` unchanged.
        done = done ||
               (info.url() == url && (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
                                      info.status() == QWebEngineLoadingInfo::LoadFailedStatus));
      });
  // qWaitFor keeps processing events while it polls, which is what lets loadingChanged be
  // delivered at all.
  const bool loaded = QTest::qWaitFor([&] { return done; }, kLoadTimeoutMs);
  // The lambda holds `done` by reference, and `done` dies when this function returns, so the
  // connection must not outlive the call.
  QObject::disconnect(connection);
  return loaded;
}

// Each test builds its own program folder and main window against one local HTTP server. Shell
// opening and the connectivity check are replaced by in-process hooks, so the tests can read what
// would have been launched and can switch the network off.
class ClientWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every shell request lands in one of two lists: targets ending in ".bat" are treated as
    // hidden batch runs, and everything else is treated as an opened link. Returning true reports
    // the open as successful.
    SetShellOpenHandler([this](const std::string& target) {
      const QString text = QString::fromStdString(target);
      (text.endsWith(".bat") ? batches_ : opened_).push_back(text);
      return true;
    });
    // The probe reads `online_` on every call, so a test can change connectivity in the middle of
    // a load, as the offline test does.
    SetConnectivityProbe([this] { return online_; });
  }
  void TearDown() override {
    // The window goes first, while the test hooks are still installed, so anything it does while
    // being destroyed still reaches this fixture rather than the real shell.
    form_.reset();
    SetShellOpenHandler({});
    SetConnectivityProbe({});
  }

  // A fresh program folder and main window (FormCreate runs), not shown yet.
  Tfrm_main* CreateForm(const QByteArray& extraIni = {}) {
    // The old window is destroyed before the assignment below deletes the temporary folder it was
    // started from.
    form_.reset();
    // The folder is removed when the QTemporaryDir is replaced or destroyed, so each test, and
    // each CreateForm call, starts from an empty program folder.
    dir_ = std::make_unique<QTemporaryDir>();
    // `extraIni` is added to the generated settings, letting a test override start-up values such
    // as the title or the install type.
    appDir_ = test::MakeProgramFolder(*dir_, server_.Host(), extraIni);
    // The constructor runs the start-up work: it reads settings, writes the install time and
    // launches the batch files, which is why the start-up tests need no show().
    form_ = std::make_unique<Tfrm_main>(appDir_);
    return form_.get();
  }
  // Shown, with the home page loaded.
  Tfrm_main* ShowForm() {
    Tfrm_main* form = CreateForm();
    form->show();
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(WaitForLoaded(form->wb1, QUrl(form_->Context.UrlHome)));
    return form;
  }
  QString ReadIni(const char* key) const {
    return QString::fromStdString(
        TIniFile((appDir_ + "confing.ini").toStdString()).ReadString("info", key, "<none>"));
  }
  // The offline page is a local file in the program folder, so it loads without the network.
  QUrl OfflineUrl() const { return QUrl::fromLocalFile(appDir_ + "404.html"); }

  TLocalHttpServer server_;
  std::unique_ptr<QTemporaryDir> dir_;
  QString appDir_;
  std::unique_ptr<Tfrm_main> form_;
  // Kept in call order, which lets tests compare whole lists.
  std::vector<QString> opened_;   // links handed to the shell
  // Filled in by SetUp's handler whenever the target ends in ".bat".
  std::vector<QString> batches_;  // batch files run hidden
  // Read live by the connectivity probe; tests set it false to simulate a lost network.
  bool online_ = true;
};

// --- start-up ---------------------------------------------------------------------------------

TEST_F(ClientWindowTest, SettingsDefaultsAndInstallTime) {
  // No extra settings are given here, so every value checked below is the built-in default.
  Tfrm_main* form = CreateForm();
  EXPECT_EQ(form->MlSkinLabel1->text(), "Tarvello");
  EXPECT_EQ(form->MlSkinLabel3->text(), "货代一天，从这里开始！");
  EXPECT_FALSE(form->MlSkinLabel2->text().isEmpty());
  EXPECT_EQ(form->MlURLButton3->Hint, "");
  EXPECT_EQ(form_->Context.InstallType, "");
  EXPECT_EQ(form_->Context.TgId, "");
  EXPECT_FALSE(form_->ShownFromTray);
  // The expected date is formatted the same way as the stored one: the current locale's short date
  // format.
  const QString today = QLocale().toString(QDate::currentDate(), QLocale::ShortFormat);
  EXPECT_EQ(ReadIni("installtime"), today);
  EXPECT_EQ(form_->Context.UrlHome,
            "http://" + server_.Host() + "/brandolv2/pages/index/index.html");
  EXPECT_EQ(form_->Context.UrlRadar,
            "http://" + server_.Host() + "/brandolv2/pages/guset/radar_guest.html");
  // Both cleanup batches run once at start-up, in this order, from the program folder.
  EXPECT_EQ(batches_,
            (std::vector<QString>{appDir_ + "deltemp.bat", appDir_ + "delCachetemp.bat"}));
  // Starting up opens no link.
  EXPECT_TRUE(opened_.empty());
}

// Settings come from two places, the ini file and the current user's registry key; the stored
// install time is replaced with today's date while the other keys are kept.
TEST_F(ClientWindowTest, SettingsFromFileRegistryAndRewrittenInstallTime) {
  // The registry value has to exist before CreateForm, because it is read during construction.
  auto key = RegistryStore().OpenKey(RegistryHive::CurrentUser, "Software\\kbr", true);
  ASSERT_TRUE(key && key->WriteString("id", "tg-42"));
  // The section is written as "[INFO]" while ReadIni asks for "info", so the title check below
  // also shows that the section name is matched regardless of case.
  Tfrm_main* form = CreateForm(
      "[INFO]\r\nTitle=货代宝\r\ntel=021-5555\r\nqq= 800 \r\nhints=Ship it\r\n"
      "installtype=silent\r\ninstalltime=1999-01-01\r\n");
  EXPECT_EQ(form->MlSkinLabel1->text(), "货代宝");
  EXPECT_EQ(form->MlSkinLabel2->text(), "021-5555");
  // The ini value " 800 " reaches the hint as "800", so the value is trimmed on the way in.
  EXPECT_EQ(form->MlURLButton3->Hint, "800");
  EXPECT_EQ(form->MlSkinLabel3->text(), "Ship it");
  EXPECT_EQ(form_->Context.InstallType, "silent");
  EXPECT_EQ(form_->Context.TgId, "tg-42");
  // The 1999 value written above has been overwritten with today's date.
  EXPECT_EQ(ReadIni("installtime"), QLocale().toString(QDate::currentDate(), QLocale::ShortFormat));
  EXPECT_EQ(ReadIni("title"), "货代宝") << "other keys stay as they were";

  // A value of another type reads as empty instead of stopping the start.
  ASSERT_TRUE(key->WriteInteger("id", 7));
  // This is a fresh folder without the extra settings; only the registry value differs from a
  // plain start.
  CreateForm();
  EXPECT_EQ(form_->Context.TgId, "");
  // The key is removed so later tests and runs start without it.
  ASSERT_TRUE(RegistryStore().DeleteKey(RegistryHive::CurrentUser, "Software\\kbr"));
}

// Only a copy-data payload equal to the exact UTF-16 text "show" plus its terminator makes the
// window visible; case, spaces, an empty string and a longer word are all rejected.
TEST_F(ClientWindowTest, CopyDataShowsOnlyForExactlyShow) {
  Tfrm_main* form = CreateForm();
  // Builds little-endian UTF-16 with a terminating NUL; for example u"Show" becomes 10 bytes:
  // 'S',0,'h',0,'o',0,'w',0,0,0.
  const auto utf16 = [](const std::u16string& text) {
    QByteArray data;
    for (char16_t c : text + u'\0') data.append(char(c & 0xFF)).append(char(c >> 8));
    return data;
  };
  // Each of these is one change away from the accepted text: a capital letter, all capitals, a
  // space after, a space before, nothing at all, or an extra letter.
  for (const std::u16string text : {u"Show", u"SHOW", u"show ", u" show", u"", u"shows"}) {
    form->WMCopyData(kShowMessageId, utf16(text));
    EXPECT_FALSE(form->isVisible()) << QString::fromStdU16String(text).toStdString();
  }
  // Message id 0 still shows the window, so the payload alone decides.
  form->WMCopyData(0, ShowMessageData());  // dwData is not examined
  EXPECT_TRUE(form->isVisible());
  // Fixes the accepted payload at the byte level: lowercase "show" in UTF-16LE with a two-byte
  // terminator, 10 bytes in total.
  EXPECT_EQ(ShowMessageData(), QByteArray("s\0h\0o\0w\0\0\0", 10));
}

// Runs a real second copy of the client and checks that it hands its "show" request to this
// process's instance and exits cleanly, without making a window of its own.
TEST_F(ClientWindowTest, SecondInstanceShowsTheFirstAndEnds) {
  Tfrm_main* form = CreateForm();
  TSingleInstance instance(ProductName);
  // This process takes the instance name first, so the program started below finds it already held
  // and behaves as the second start.
  ASSERT_TRUE(instance.Acquire());
  // Messages arriving on the instance channel are routed into the window as copy data, which is
  // how the second start makes the hidden window appear.
  instance.OnCopyData = [form](quint32 id, const QByteArray& data) { form->WMCopyData(id, data); };
  ASSERT_FALSE(form->isVisible());

  // The binary is copied into its own empty folder, so any settings file it wrote would show up
  // there, and that is checked below.
  QTemporaryDir second;
  const QString program = second.path() + "/ferrolin";
  ASSERT_TRUE(QFile::copy(FERROLIN_BINARY_DIR "/client/ferrolin", program));
  QProcess process;
  process.start(program, {});
  ASSERT_TRUE(process.waitForStarted());
  QElapsedTimer timer;
  timer.start();
  // A blocking waitForFinished would stop this process's event loop, so the incoming message could
  // never be handled; polling with qWait keeps it running until the child exits or 60 s pass.
  while (process.state() != QProcess::NotRunning && timer.elapsed() < kLoadTimeoutMs) {
    QTest::qWait(100);  // keeps this process's loop turning, so the message can arrive
  }
  ASSERT_EQ(process.state(), QProcess::NotRunning);
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_TRUE(form->isVisible());
  // The second start made no window and wrote no settings of its own.
  EXPECT_FALSE(QFile::exists(second.path() + "/confing.ini"));
  // Not restored from the tray, so the show handler went to the start page on tab 0.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return form->wb1->url() == QUrl(form_->Context.UrlHome) && !form->wb1->IsLoading(); },
      kLoadTimeoutMs));
  // The show handler also switches back to the first tab.
  EXPECT_EQ(form->mlsknpgcntrl1->TabIndex(), 0);
}

// The channel frames each message as an 8-byte header (id, then payload size, both little-endian
// 32-bit) followed by the payload. A message split across writes is put back together before it is
// delivered, and a header announcing a huge size gets the connection dropped.
TEST_F(ClientWindowTest, InstanceChannelTakesSplitMessagesAndDropsOversizedOnes) {
  TSingleInstance instance(ProductName);
  ASSERT_TRUE(instance.Acquire());
  std::vector<std::pair<quint32, QByteArray>> received;
  instance.OnCopyData = [&](quint32 id, const QByteArray& data) {
    received.emplace_back(id, data);
  };
  // For example, header(74, 10) is the bytes 4A 00 00 00 0A 00 00 00.
  const auto header = [](quint32 id, quint32 size) {
    QByteArray h(8, '\0');
    qToLittleEndian<quint32>(id, h.data());
    qToLittleEndian<quint32>(size, h.data() + 4);
    return h;
  };

  QLocalSocket split;
  split.connectToServer(instance.ServerName());
  ASSERT_TRUE(split.waitForConnected(5000));
  // 8 header bytes and 10 payload bytes, 18 in total; the first write below sends only 5 of them,
  // so not even the header is complete.
  const QByteArray message = header(74, 10) + ShowMessageData();
  split.write(message.left(5));
  split.flush();
  // Waiting until the bytes have left the socket, plus a short grace period, gives the server a
  // chance to handle the fragment before the test checks that nothing was delivered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return split.bytesToWrite() == 0; }, 5000));
  QTest::qWait(50);
  EXPECT_TRUE(received.empty()) << "half a message is not handled";
  split.write(message.mid(5));
  split.flush();
  // The other 13 bytes complete the frame, and exactly one message is delivered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 5000));
  EXPECT_EQ(received[0], std::make_pair(quint32(74), ShowMessageData()));
  // The reply is a single byte sent back once the handler has run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return split.bytesAvailable() == 1; }, 5000))
      << "the sender is told when the message was handled";

  QLocalSocket huge;
  huge.connectToServer(instance.ServerName());
  ASSERT_TRUE(huge.waitForConnected(5000));
  // The header claims 0x7FFFFFFF payload bytes but only 4 follow; the server disconnects instead
  // of waiting for the rest.
  huge.write(header(74, 0x7FFFFFFF) + "show");
  huge.flush();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return huge.state() == QLocalSocket::UnconnectedState; }, 5000));
  // The oversized frame was never delivered, so only the earlier message is counted.
  EXPECT_EQ(received.size(), 1u);
}

// --- the main window ----------------------------------------------------------------------------

TEST_F(ClientWindowTest, MainWindowLayoutAndScreenshot) {
  // An orange home page gives the screenshot check below a colour it can recognise once the page
  // is actually on screen.
  server_.SetReply("/brandolv2/pages/index/index.html",
                   {"text/html; charset=utf-8",
                    "<html><body style='margin:0;background:#f5a623'><h1>首页</h1></body></html>",
                    {}});
  Tfrm_main* form = ShowForm();
  EXPECT_EQ(form->windowTitle(), "Tarvello");
  EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
  // The window has a fixed size of 994 by 640; equal minimum and maximum sizes mean it cannot be
  // resized.
  EXPECT_EQ(form->size(), QSize(994, 640));
  EXPECT_EQ(form->minimumSize(), form->maximumSize());
  // The browser fills everything below the 123-pixel tab strip: 123 + 517 = 640.
  EXPECT_EQ(form->wb1->geometry(), QRect(0, 123, 994, 517));
  EXPECT_EQ(form->mlsknpgcntrl1->geometry(), QRect(0, 0, 994, 123));
  // The right-hand header panel spans x 660 to 993, ending at the window's right edge (660 + 334 =
  // 994).
  EXPECT_EQ(form->MlSkinPanel3->geometry(), QRect(660, -3, 334, 120));
  EXPECT_EQ(form->MlSkinImageButton1->geometry(), QRect(304, 4, 29, 29));
  EXPECT_EQ(form->MlSkinImageButton5->geometry(), QRect(171, 4, 29, 39));
  EXPECT_EQ(form->MlURLButton3->text(), "在线客服");
  EXPECT_EQ(form->mlsknpgcntrl1->TabIndex(), 0);
  // The second tab starts at x 108, so the sample at x 120 below falls inside it.
  EXPECT_EQ(form->mlsknpgcntrl1->TabRect(1), QRect(108, 0, 110, 123));

  // Let the page reach the screen, then look at it.
  QImage shot;
  const QPoint origin = form->mapToGlobal(QPoint(0, 0));
  const QPoint inPage = origin + QPoint(500, 450);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The comma expression stores the full-screen grab in `shot`, then tests it; the page
        // counts as painted when the sample is strongly red and weakly blue, as the orange page
        // would be.
        return (shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                QColor(shot.pixel(inPage)).red() > 200 && QColor(shot.pixel(inPage)).blue() < 80);
      },
      kLoadTimeoutMs));
  test::KeepScreenshot(shot, "main-window");
  // Both samples are taken at y 115, inside the tab strip; x 10 lies on the selected first tab and
  // x 120 on the second tab.
  const QColor selectedTab = shot.pixel(origin + QPoint(10, 115));
  const QColor otherTab = shot.pixel(origin + QPoint(120, 115));
  EXPECT_EQ(selectedTab, skin::TabPressed);
  EXPECT_GT(otherTab.blue(), 150);
  EXPECT_NE(otherTab, selectedTab);
}

// Header texts keep their right edge and grow to the left to fit, never past a per-label limit;
// text that still does not fit is cut with an ellipsis and shown whole in a tooltip.
TEST_F(ClientWindowTest, HeaderTextsGrowLeftAndLongerOnesEndInAnEllipsis) {
  const struct {
    const char* name;
    QByteArray ini;
    bool grown;
    bool elided;
  } cases[] = {
      {"defaults", "", false, false},
      {"longer",
       "[info]\r\ntitle=泰维洛国际货运\r\ntel=0755-8888-6666 转 8001\r\n"
       "hints=货代一天，从这里开始！全球运价一站查询\r\n",
       true, false},
      {"too long",
       "[info]\r\ntitle=泰维洛国际货运代理服务平台有限公司\r\n"
       "tel=0755-8888-6666 转 8001 或 8002 或 8003\r\n"
       "hints=货代一天，从这里开始！全球运价一站查询，订舱更轻松，服务更贴心\r\n",
       true, true},
  };
  // Three sizes of text: the defaults, which fit their home rectangles; longer text, which makes a
  // label grow; and text too long for even the grown label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tfrm_main* form = CreateForm(c.ini);
    const struct {
      TSkinLabel* label;
      QRect home;
      // The label's left edge may not move left of this x, which keeps it clear of the picture
      // beside it; the slogan label may reach x 0.
      int leftLimit;
    } labels[] = {
        {form->MlSkinLabel1, {88, 8, 80, 20}, 28},
        {form->MlSkinLabel2, {154, 84, 92, 16}, 27},
        {form->MlSkinLabel3, {96, 47, 234, 19}, 0},
    };
    for (const auto& l : labels) {
      SCOPED_TRACE(l.label->Caption().toStdString());
      const QRect at = l.label->geometry();
      EXPECT_EQ(at.right(), l.home.right()) << "the right edge stays";
      EXPECT_GE(at.left(), l.leftLimit);
      // A label moves off its home rectangle only when its text needs more room.
      EXPECT_EQ(at != l.home, c.grown);
      // Whatever ends up shown, elided or not, fits the label's width.
      EXPECT_LE(l.label->fontMetrics().horizontalAdvance(l.label->text()), at.width());
      if (c.elided) {
        EXPECT_TRUE(l.label->text().endsWith(QStringLiteral("…")));
        // The tooltip may be rich text, so it is reduced to plain text before being compared with
        // the full caption.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(l.label->toolTip()).toPlainText(),
                  l.label->Caption());
      } else {
        EXPECT_EQ(l.label->text(), l.label->Caption());
        EXPECT_EQ(l.label->toolTip(), "");
      }
    }
    // Nothing runs under the activity button, and the pictures keep their places beside the texts.
    EXPECT_LT(form->MlSkinLabel1->geometry().right(), form->MlSkinImageButton5->x());
    // Returns the last direct-child image of the panel whose vertical span covers the label's top;
    // an empty rectangle means none was found.
    const auto picturesLeftOf = [form](QWidget* label) {
      QRect found;
      for (auto* picture : form->MlSkinPanel3->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (!picture->pixmap().isNull() && picture->y() <= label->y() &&
            picture->geometry().bottom() >= label->y()) {
          found = picture->geometry();
        }
      }
      return found;
    };
    for (QWidget* label : {form->MlSkinLabel1, form->MlSkinLabel2}) {
      const QRect picture = picturesLeftOf(label);
      // Each of the two labels has a picture beside it, within the panel and entirely to its left.
      ASSERT_TRUE(picture.isValid());
      EXPECT_GE(picture.left(), 0);
      EXPECT_LT(picture.right(), label->x());
    }
    if (c.elided) {
      // Only the longest case is shown and kept as a picture, because it is the one where elision
      // is visible.
      form->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
      test::KeepScreenshot(form->grab(QRect(560, 0, 434, 123)).toImage(), "header-long");
    }
  }
  // A fresh window with default settings, used only for the tooltip check.
  Tfrm_main* form = CreateForm();
  for (TSkinImageButton* b :
       {form->MlSkinImageButton3, form->MlSkinImageButton4, form->MlSkinImageButton5}) {
    EXPECT_FALSE(b->toolTip().isEmpty()) << "an icon alone says little";
  }
}

// For three kinds of skin button (a text button, an image button and a system button), a disabled
// button looks different from both its normal and its hover look, and hovering does not change it.
TEST_F(ClientWindowTest, DisabledSkinButtonsLookDisabledEvenUnderTheMouse) {
  Tfrm_main* form = CreateForm();
  // The upgrade window supplies two of the button kinds being checked.
  auto upgrade = std::make_unique<Tfrm_upgrade>(form->Session->NewUpgradeController());
  upgrade->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(upgrade.get()));
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
           upgrade->MlSkinButton1, form->MlSkinImageButton4, upgrade->mlsknsystmbtn1}) {
    SCOPED_TRACE(button->metaObject()->className());
    const QImage enabled = button->grab().toImage();
    // WA_UnderMouse makes the widget paint its hover state without a real pointer.
    button->setAttribute(Qt::WA_UnderMouse, true);
    const QImage hot = button->grab().toImage();
    button->setAttribute(Qt::WA_UnderMouse, false);
    button->setEnabled(false);
    const QImage disabled = button->grab().toImage();
    button->setAttribute(Qt::WA_UnderMouse, true);
    // Hover is forced again after disabling; the picture must match the plain disabled one.
    EXPECT_EQ(button->grab().toImage(), disabled) << "no hover on a disabled button";
    button->setAttribute(Qt::WA_UnderMouse, false);
    EXPECT_NE(disabled, enabled);
    EXPECT_NE(disabled, hot);
    if (button == upgrade->MlSkinButton1) {
      // x 8 at mid-height is taken as a point on the button's coloured face: saturated when
      // enabled, grey when disabled.
      const QPoint face(8, button->height() / 2);
      EXPECT_GT(QColor(enabled.pixel(face)).hsvSaturation(), 150);
      EXPECT_LT(QColor(disabled.pixel(face)).hsvSaturation(), 60) << "grey";
    }
  }
  test::KeepScreenshot(upgrade->grab().toImage(), "upgrade-disabled");
}

// A left click on a tab loads that tab's page, a left click on the selected tab loads it again,
// and right clicks do neither.
TEST_F(ClientWindowTest, TabsNavigateAndTheSelectedTabReloads) {
  Tfrm_main* form = ShowForm();
  TSkinPageControl* tabs = form->mlsknpgcntrl1;
  const QByteArray radar = "/brandolv2/pages/guset/radar_guest.html";
  const QByteArray agents = "/brandolv2/pages/globalagent/index1.html";

  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->TabRect(2).center());
  EXPECT_EQ(tabs->TabIndex(), 2);
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(form_->Context.UrlRadar)));
  // The server's request count for a page shows whether a click actually fetched it again.
  const int before = server_.CountOf(radar);
  ASSERT_GE(before, 1);

  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->TabRect(2).center());
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(form_->Context.UrlRadar)));
  // A second click on the selected tab fetches the radar page one more time.
  EXPECT_EQ(server_.CountOf(radar), before + 1) << "the selected tab reloads its page";

  QTest::mouseClick(tabs, Qt::RightButton, {}, tabs->TabRect(2).center());
  // Right clicks on the selected tab and on another tab leave the selection unchanged.
  QTest::mouseClick(tabs, Qt::RightButton, {}, tabs->TabRect(4).center());
  EXPECT_EQ(tabs->TabIndex(), 2) << "the right button changes no tab";
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->TabRect(3).center());
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(form_->Context.UrlGlobalAgent)));
  // After the tab 3 load, the radar count is still one more than `before`, so neither right click
  // fetched it.
  EXPECT_EQ(server_.CountOf(radar), before + 1) << "right clicks load nothing";
  EXPECT_GE(server_.CountOf(agents), 1);

  // The activity button loads its page in the same browser.
  form->MlSkinImageButton5Click();
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(server_.Url("/brandolv2/pages/member/activity.html"))));
}

// Pressing on a bare part of the header and dragging moves the frameless window by the same
// offset, and the drag stops on release.
TEST_F(ClientWindowTest, DraggingTheHeaderMovesTheWindow) {
  Tfrm_main* form = ShowForm();
  form->move(200, 150);
  // Window moves can be applied later by the windowing system, so the test waits for the new
  // position to be reported.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->pos() == QPoint(200, 150); }, 5000));
  // On the bare right-hand panel, between the slogan and the contact line.
  QWidget* header = form->childAt(700, 72);
  ASSERT_NE(header, nullptr);
  const QPoint grip = header->mapFrom(form, QPoint(700, 72));
  QTest::mousePress(header, Qt::LeftButton, {}, grip);
  QTest::mouseMove(header, grip + QPoint(60, 40));
  QTest::mouseRelease(header, Qt::LeftButton, {}, grip + QPoint(60, 40));
  // The expected position is the start (200, 150) plus the drag offset (60, 40).
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->pos() == QPoint(260, 190); }, 5000))
      << form->pos().x() << "," << form->pos().y();
  // A move after the release must not move the window any further.
  QTest::mouseMove(header, grip);  // the drag ended with the release
  QTest::qWait(0);
  EXPECT_EQ(form->pos(), QPoint(260, 190));
}

// Close and minimise hide the window into the tray instead of destroying it. The tray menu has a
// fixed layout, and once the window has been restored from the tray, a later "show" request keeps
// the current page.
TEST_F(ClientWindowTest, CloseAndMinimiseHideToTheTray) {
  Tfrm_main* form = ShowForm();
  // A pointer to member lets both hide buttons go through the same checks.
  for (auto hideBy : {&Tfrm_main::MlSkinImageButton1Click, &Tfrm_main::MlSkinImageButton2Click}) {
    form->show();
    (form->*hideBy)();
    EXPECT_FALSE(form->isVisible());
    EXPECT_NE(form->wb1, nullptr) << "the window is hidden, not destroyed";
  }
  form->show();
  // Minimising also ends with the window hidden.
  form->showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 5000));

  EXPECT_TRUE(form->TrayIcon1->isVisible());
  struct Entry {
    QString text;
    bool visible;
    bool separator;
  };
  // Six entries: the history and upgrade entries exist but are hidden, and both separators are
  // visible.
  const std::vector<Entry> expected = {{"显示主界面", true, false},
                                       {"查看历史快讯", false, false},
                                       {"", true, true},
                                       {"软件升级", false, false},
                                       {"", true, true},
                                       {"退出", true, false}};
  const auto actions = form->pm1->actions();
  ASSERT_EQ(actions.size(), qsizetype(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actions[i]->text(), expected[i].text) << i;
    EXPECT_EQ(actions[i]->isVisible(), expected[i].visible) << i;
    EXPECT_EQ(actions[i]->isSeparator(), expected[i].separator) << i;
  }

  // Restored from the tray, the window keeps its page from then on.
  form->NavigateWithStop(form_->Context.UrlMember);
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(form_->Context.UrlMember)));
  // Triggering the first tray entry restores the window and sets ShownFromTray.
  form->N1->trigger();
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form_->ShownFromTray);
  form->hide();
  // This time no navigation starts; compare the second-instance test, where a window never
  // restored from the tray went home.
  form->WMCopyData(kShowMessageId, ShowMessageData());
  QTest::qWait(0);
  EXPECT_FALSE(form->wb1->IsLoading());
  EXPECT_EQ(form->wb1->url(), QUrl(form_->Context.UrlMember));
}

// The contact button builds a chat link from its hint and hands it to the shell, but only when the
// hint is not blank; the hint is not trimmed here.
TEST_F(ClientWindowTest, HeaderLinksGoToTheShell) {
  Tfrm_main* form = CreateForm();
  // The hint is empty at this point because no qq value was configured.
  form->MlURLButton3Click();  // an empty number does nothing
  form->MlURLButton3->Hint = "   ";
  form->MlURLButton3Click();
  EXPECT_TRUE(opened_.empty());
  form->MlURLButton3->Hint = " 800 ";
  form->MlURLButton3Click();
  form->MlSkinImageButton4Click();
  // " 800 " reaches the link with its spaces kept, so only the blank check trims.
  EXPECT_EQ(opened_, (std::vector<QString>{"http://chat.test/cgi/wpa.php?ln=2&uin= 800 ",
                                           "http://forum.test/"}));
}

// --- browser policy -----------------------------------------------------------------------------

TEST_F(ClientWindowTest, EveryRequestCarriesAcceptLanguage) {
  // Every request the browser sends, whether the page itself, an image or a script, carries the
  // same language and user-agent headers.
  server_.SetReply(
      "/brandolv2/pages/index/index.html",
      {"text/html", "<html><body><img src='/pic.png'><script src='/a.js'></script>", {}});
  server_.SetReply("/a.js", {"text/javascript", "var loaded = 1;", {}});
  ShowForm();
  // Waiting for both sub-requests shows that the page was parsed and its resources fetched, not
  // only the main document.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.Last("/a.js") && server_.Last("/pic.png"); },
                              kLoadTimeoutMs));
  for (const QByteArray path : {"/brandolv2/pages/index/index.html", "/pic.png", "/a.js"}) {
    const auto* request = server_.Last(path);
    ASSERT_NE(request, nullptr) << path.constData();
    // Header names are looked up in lowercase.
    EXPECT_EQ(request->Headers.at("accept-language"), "zh-CN") << path.constData();
    EXPECT_EQ(request->Headers.at("user-agent"),
              "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/37.0.2062.94 Safari/537.36");
  }
}

// A script's window.open is loaded in the main browser instead of a new window.
TEST_F(ClientWindowTest, WindowOpenLoadsInTheMainBrowser) {
  server_.SetReply("/opener.html",
                   {"text/html", "<html><body><script>window.open('/target.html');</script>", {}});
  Tfrm_main* form = ShowForm();
  form->NavigateWithStop(server_.Url("/opener.html"));
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(server_.Url("/target.html"))));
  EXPECT_EQ(form->wb1->url(), QUrl(server_.Url("/target.html")));
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Any other visible top-level window must not contain a browser.
    EXPECT_TRUE(!w->isVisible() || w == form || !w->findChild<TChromium*>()) << "no second browser";
  }
}

// Chat-scheme popups are handed to the shell unchanged, whatever the case of the scheme; a routing
// popup is neither opened nor loaded; and the main browser stays on its page.
TEST_F(ClientWindowTest, PopupsForChatAndRoutingNeverNavigate) {
  Tfrm_main* form = ShowForm();
  const QUrl home = form->wb1->url();
  const QString chat = "tencent://message/?uin=800&Site=Tarvello";
  // The popup handler is called directly here; the page-driven path is checked at the end of this
  // test.
  form->wb1BeforePopup(form->wb1, QUrl(chat));
  form->wb1BeforePopup(form->wb1, QUrl("TENCENT://Message/?UIN=801"));
  form->wb1BeforePopup(
      form->wb1,
      QUrl("http://route.test/Api/moravel_route/token/a4c19e7b3d52f0866be0d1c7394f25ab"));
  // Two of the three popups went to the shell; the routing one did not.
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], chat);
  // Compared through QUrl's own text, which is exactly the URL the handler received.
  EXPECT_EQ(opened_[1], QUrl("TENCENT://Message/?UIN=801").toString()) << "handed on unchanged";
  // One event-loop turn gives any navigation the handler might have started a chance to begin.
  QTest::qWait(0);
  EXPECT_FALSE(form->wb1->IsLoading());
  EXPECT_EQ(form->wb1->url(), home);

  // The same through the page: a chat link in a new window reaches the shell, nothing loads.
  server_.SetReply(
      "/chat.html",
      {"text/html", "<html><body><script>window.open('tencent://message/?uin=802');</script>", {}});
  form->NavigateWithStop(server_.Url("/chat.html"));
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(server_.Url("/chat.html"))));
  // Waits for a third shell request, which here comes from the page's own window.open.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (opened_.size()) == (size_t(3)); }, kLoadTimeoutMs));
  EXPECT_EQ(opened_[2], "tencent://message/?uin=802");
}

// The context-menu hook removes the view-source entry and inserts a reload entry ending in "..."
// at index 2, or at the end when the menu has fewer than two entries.
TEST_F(ClientWindowTest, ContextMenuModel) {
  Tfrm_main* form = CreateForm();
  const auto labels = [](QMenu& menu) {
    QStringList list;
    for (QAction* a : menu.actions()) list << a->text();
    return list;
  };
  struct Case {
    QStringList entries;
    QStringList expected;
  } cases[] = {
      {{"返回(&B)", "前进(&F)", "重新加载(&R)", "", "查看源代码(&O)"},
       {"返回(&B)", "前进(&F)", "重新加载(&R)...", "重新加载(&R)", ""}},
      {{"剪切(&T)", "复制(&C)", "粘贴(&P)", "查看页面信息"},
       {"剪切(&T)", "复制(&C)", "重新加载(&R)...", "粘贴(&P)", "查看页面信息"}},
      {{"复制(&C)"}, {"复制(&C)", "重新加载(&R)..."}},
  };
  for (const auto& c : cases) {
    QMenu menu;
    for (const QString& entry : c.entries) {
      // An empty string stands for a separator.
      entry.isEmpty() ? menu.addSeparator() : menu.addAction(entry);
    }
    TContextMenuModel model(&menu, form->wb1);
    form->wb1BeforeContextMenu(form->wb1, model);
    EXPECT_EQ(labels(menu), c.expected);
  }
}

// A real right click on the page opens a menu in which entry 2 is the reload entry and the
// engine's entries are in Chinese, with no view source; the visible shortcut letters are all
// different; and triggering the reload fetches the home page again.
TEST_F(ClientWindowTest, ContextMenuOfAPageReloads) {
  Tfrm_main* form = ShowForm();
  // Mouse events go to the browser's focus proxy, the widget that actually receives input.
  QWidget* surface = form->wb1->focusProxy();
  ASSERT_NE(surface, nullptr);
  QMenu* menu = nullptr;
  // The lambda both finds the open popup menu and stores it in `menu`, so a successful wait leaves
  // the pointer set.
  const auto popup = [&] { return menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
  // The page may not take clicks yet right after loading: try a few times.
  for (int attempt = 0; attempt < 5 && !menu; ++attempt) {
    QTest::mouseClick(surface, Qt::RightButton, {}, QPoint(300, 300));
    if (QTest::qWaitFor(popup, 5000)) break;
  }
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_GE(actions.size(), 3);
  EXPECT_EQ(actions[2]->text(), "重新加载(&R)...");
  EXPECT_EQ(actions[0]->text(), "返回(&B)") << "the engine's own entries are in Chinese";
  for (QAction* a : actions) EXPECT_FALSE(a->text().startsWith("查看源代码")) << "view source";
  QStringList keys;  // each entry's shortcut letter picks that entry alone
  for (QAction* a : actions) {
    const qsizetype amp = a->text().indexOf('&');
    // Hidden entries and entries without a shortcut take no part in the uniqueness check.
    if (!a->isVisible() || amp < 0) continue;
    // For example, "返回(&B)" yields "B".
    const QString key = a->text().mid(amp + 1, 1).toUpper();
    EXPECT_FALSE(keys.contains(key)) << a->text().toStdString();
    keys << key;
  }

  const QByteArray home = "/brandolv2/pages/index/index.html";
  const int before = server_.CountOf(home);
  actions[2]->trigger();
  // The menu is closed explicitly because the entry was triggered in code rather than clicked.
  menu->close();
  ASSERT_TRUE(WaitForLoaded(form->wb1, QUrl(form_->Context.UrlHome)));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (server_.CountOf(home)) == (before + 1); }, kLoadTimeoutMs));
}

// A download is offered to the save dialog with a path inside the program folder, named as the
// server suggested; an empty answer from the dialog cancels it.
TEST_F(ClientWindowTest, DownloadsGoBesideTheProgramThroughTheSaveDialog) {
  server_.SetReply("/quote.bin",
                   {"application/octet-stream", "freight quote",
                    "Content-Disposition: attachment; filename=\"quote-2026.txt\"\r\n"});
  Tfrm_main* form = ShowForm();
  QString proposed;
  // The hook receives the proposed path and returns the path to save to, here the same one.
  TChromiumRuntime::SetSaveDialog([&](QWidget*, const QString& path) {
    proposed = path;
    return path;
  });
  form->NavigateWithStop(server_.Url("/quote.bin"));
  // 13 is the length of "freight quote", so the file holds the whole body.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile(appDir_ + "quote-2026.txt").size() == 13; },
                              kLoadTimeoutMs));
  EXPECT_EQ(proposed, appDir_ + "quote-2026.txt");

  // Cancelling the dialog cancels the download.
  TChromiumRuntime::SetSaveDialog([](QWidget*, const QString&) { return QString(); });
  server_.SetReply("/other.bin", {"application/octet-stream", "x",
                                  "Content-Disposition: attachment; filename=\"other.txt\"\r\n"});
  form->NavigateWithStop(server_.Url("/other.bin"));
  // Only the request is awaited, not any download outcome, before the file's absence is checked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.Last("/other.bin"); }, kLoadTimeoutMs));
  // Restores the default dialog, so later tests are not affected by this hook.
  TChromiumRuntime::SetSaveDialog({});
  EXPECT_FALSE(QFile::exists(appDir_ + "other.txt"));
}

// Loading while offline shows the local offline page; that page does not redirect to itself, and
// its load does not set BrowserLoading. A load that fails while offline ends on the same page.
TEST_F(ClientWindowTest, OfflineLoadGoesToTheOfflinePageOnce) {
  Tfrm_main* form = ShowForm();
  int offlineStarts = 0;
  // Counts each start of the offline page over the whole test.
  QObject::connect(form->wb1->page(), &QWebEnginePage::loadingChanged, form,
                   [&](const QWebEngineLoadingInfo& info) {
                     if (info.url() == OfflineUrl() &&
                         info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
                       ++offlineStarts;
                     }
                   });
  online_ = false;
  // The probe now reports offline, so this navigation is diverted.
  form->NavigateWithStop(form_->Context.UrlFreight);
  ASSERT_TRUE(WaitForLoaded(form->wb1, OfflineUrl()));
  // One more event-loop turn, so a load started by the offline page itself would show up in
  // IsLoading.
  QTest::qWait(0);
  EXPECT_EQ(form->wb1->url(), OfflineUrl());
  EXPECT_FALSE(form->wb1->IsLoading()) << "the offline page does not send itself to itself";
  EXPECT_FALSE(form->BrowserLoading) << "an offline load start does not count";

  // A load that fails while offline ends on the same page.
  online_ = true;
  // The start is allowed while online; connectivity is lost the moment a load starts, so the
  // failure below is seen while offline.
  QMetaObject::Connection goOffline =
      QObject::connect(form->wb1->page(), &QWebEnginePage::loadingChanged, form,
                       [&](const QWebEngineLoadingInfo& i) {
                         if (i.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                           online_ = false;
                       });
  // Port 1 on the local host is assumed to refuse the connection, making the load fail.
  form->NavigateWithStop("http://127.0.0.1:1/unreachable.html");
  ASSERT_TRUE(WaitForLoaded(form->wb1, OfflineUrl()));
  QObject::disconnect(goOffline);
  QTest::qWait(0);
  EXPECT_EQ(form->wb1->url(), OfflineUrl());
  EXPECT_FALSE(form->wb1->IsLoading());
  // Two starts at most in total: one in the first part and one here.
  EXPECT_LE(offlineStarts, 2) << "each redirect starts the offline page at most once";
}

// When the very first show happens offline, a toast with the network message appears, the window
// hides itself within 10 seconds, and the browser shows the offline page on tab 0.
TEST_F(ClientWindowTest, OfflineFirstShowToastsHidesAndShowsTheOfflinePage) {
  online_ = false;
  Tfrm_main* form = CreateForm();
  form->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ToastWindow() && ToastWindow()->isVisible(); }, 5000));
  EXPECT_EQ(ToastWindow()->lbl1->text(), "请检查网络是否连接！");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10000));
  ASSERT_TRUE(WaitForLoaded(form->wb1, OfflineUrl()));
  EXPECT_EQ(form->mlsknpgcntrl1->TabIndex(), 0);
  // The toast is a shared window, so it is hidden to leave nothing for the next test.
  ToastWindow()->hide();
}

// When the portal cannot be reached while the network is up, the browser shows a page of the
// client's own, titled with the product name, whose retry link points at the failed URL including
// its query.
TEST_F(ClientWindowTest, PortalDownWhileOnlineShowsOurPageWithARetry) {
  Tfrm_main* form = ShowForm();
  QTcpServer closed;  // a port where nothing listens
  // Port 0 asks for any free port; closing it right after leaves a port where nothing listens.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const QString failed =
      QStringLiteral("http://127.0.0.1:%1/brandolv2/pages/index/index.html?a=1&b=2")
          .arg(closed.serverPort());
  closed.close();
  form->NavigateWithStop(failed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->wb1->title() == "Tarvello"; }, kLoadTimeoutMs));
  // The answer may come after a failed wait: it goes to a value that outlives the test.
  const auto retry = std::make_shared<QString>();
  form->wb1->page()->runJavaScript(QStringLiteral("document.getElementById('retry').href"),
                                   [retry](const QVariant& v) { *retry = v.toString(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !retry->isEmpty(); }, kLoadTimeoutMs));
  // The href is compared as the browser reports it; the query "?a=1&b=2" has to survive unchanged.
  EXPECT_EQ(*retry, failed);
  EXPECT_EQ(form->wb1->title(), "Tarvello");
  // Showing the error page does not leave the window in its loading state.
  EXPECT_FALSE(form->BrowserLoading);

  QImage shot;
  const QPoint inPage = form->mapToGlobal(QPoint(40, 400));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // Waits until the error page's background colour is actually on screen before keeping the
        // picture.
        return QColor(shot.pixel(inPage)) == QColor(0xf3, 0xf6, 0xfb);  // the page's background
      },
      kLoadTimeoutMs));
  test::KeepScreenshot(shot.copy(form->frameGeometry()), "portal-down");
}

// Once Qt's translations are loaded, the standard button texts of Qt's own dialogs come in
// Chinese.
TEST_F(ClientWindowTest, QtsOwnDialogTextsAreChinese) {
  ASSERT_TRUE(LoadQtTranslations());
  QMessageBox box(QMessageBox::Information, ProductName, QStringLiteral("内容"),
                  QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "确定");
  EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "取消");
}

// --- toast and drop-down ------------------------------------------------------------------------

TEST_F(ClientWindowTest, ToastSlidesUpAndShrinks) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  // The first call creates the toast window, so its clock can be replaced before the call that is
  // timed.
  ShowToast("请检查网络是否连接！");
  Tfrm_showmsg* toast = ToastWindow();
  std::chrono::milliseconds now{5000};
  // The clock is replaced so the timer callback can be stepped by hand with a known time.
  toast->Clock = [&now] { return now; };
  ShowToast("请检查网络是否连接！");
  // Each show starts the toast at the bottom edge of the work area, still hidden below it.
  EXPECT_EQ(toast->y(), work.height());
  EXPECT_EQ(toast->tmr1->interval(), 15);
  now += std::chrono::milliseconds(15);
  toast->tmr1Timer();
  // After one 15 ms tick the toast is 2 pixels higher.
  EXPECT_EQ(toast->y(), work.height() - 2);
  EXPECT_EQ(toast->x(), screen.width() - Tfrm_showmsg::kWidth - 1);
  EXPECT_EQ(toast->height(), Tfrm_showmsg::kHeight);

  // By the clock: about 0.8 s for its 100 pixels, ending where 2-pixel steps end.
  while (toast->tmr1->isActive() && now < std::chrono::milliseconds(60000)) {
    now += std::chrono::milliseconds(15);
    toast->tmr1Timer();
  }
  // The real clock is restored before the toast runs on its own again.
  toast->Clock = TSlide::SteadyNow;
  EXPECT_NEAR((now.count() - 5000) / 1000.0, 0.8, 0.8 * 0.2);
  const int distance = work.height() - (screen.height() - 100);
  // The distance is rounded up to whole 2-pixel steps; for example, with a 1080-pixel screen and a
  // 1040-pixel work area, distance = 1040 - 980 = 60 and the toast stops at y 980, while a
  // distance of 61 would stop it at 1040 - 62 = 978.
  EXPECT_EQ(toast->y(), work.height() - 2 * ((distance + 1) / 2));
  EXPECT_EQ(toast->height(), 20);
  // In the shrunk state the text sits 16 pixels in and 1 pixel down.
  EXPECT_EQ(toast->lbl1->pos(), QPoint(16, 1));

  QImage shot;
  // A point 5 across and 10 down lies inside the 20-pixel strip.
  const QPoint inside = toast->pos() + QPoint(5, 10);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return (shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                QColor(shot.pixel(inside)).blue() > 150 && QColor(shot.pixel(inside)).red() < 80);
      },
      10000));
  test::KeepScreenshot(shot, "toast");
  toast->hide();
}

// The drop-down button opens a small list under it; a second click only releases the button, and a
// third opens a new list. Picking an entry opens its link and closes the list, as does the pointer
// leaving it.
TEST_F(ClientWindowTest, DropDownTogglesPlacesAndOpensLinks) {
  Tfrm_main* form = ShowForm();
  form->move(100, 100);
  QTest::qWait(0);
  TSkinImageButton* button = form->MlSkinImageButton3;
  QTest::mouseClick(button, Qt::LeftButton);
  // Form3 becomes null once the list is gone, which the waits below rely on.
  ASSERT_TRUE(form->Form3);
  TForm3* dropDown = form->Form3;
  ASSERT_TRUE(QTest::qWaitFor([&] { return dropDown->isVisible(); }, 5000));
  EXPECT_EQ(dropDown->size(), QSize(119, 99));
  // x is 242 within the right panel, plus the panel's 660, plus 15; y is 5 + 29 + 1 = 35, just
  // below the 29-pixel-high button.
  EXPECT_EQ(dropDown->pos(), form->mapToGlobal(QPoint(242 + 660 + 15, 5 + 29 + 1)));
  // When the list opens, no entry is selected.
  EXPECT_EQ(dropDown->TabIndex(), -1);

  QImage shot;
  const QPoint item = dropDown->pos() + QPoint(116, 40);  // beside the second entry's text
  const bool drawn = QTest::qWaitFor(
      [&] {
        return (shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                QColor(shot.pixel(item)) == QColor(Qt::white));
      },
      10000);
  test::KeepScreenshot(shot, "drop-down");
  ASSERT_TRUE(drawn) << QColor(shot.pixel(item)).name().toStdString() << " "
                     << dropDown->isVisible();
  // Columns 0 and 118 are the first and last of the 119-pixel width; both show the edge colour.
  EXPECT_EQ(QColor(shot.pixel(dropDown->pos() + QPoint(0, 40))), skin::Edge) << "its edge";
  EXPECT_EQ(QColor(shot.pixel(dropDown->pos() + QPoint(118, 40))), skin::Edge);

  // The next click only releases the button; the one after replaces the open list.
  QTest::mouseClick(button, Qt::LeftButton);
  // The open list stays; only the button comes up.
  EXPECT_FALSE(button->Pressed());
  EXPECT_EQ(form->Form3, dropDown);
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::qWait(0);
  EXPECT_TRUE(form->Form3);
  // A different object means the old list was replaced, not reused.
  EXPECT_NE(form->Form3.data(), dropDown);

  // Picking an entry opens its link and closes the list.
  QTest::mouseClick(form->Form3, Qt::LeftButton, {}, form->Form3->ItemRect(1).center());
  EXPECT_EQ(opened_, std::vector<QString>{"http://product.test/"});
  // The list closes after the link is opened.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->Form3; }, 5000));
  EXPECT_FALSE(button->Pressed()) << "released with its list, so the next click opens it";

  // Leaving the list closes it too.
  button->SetPressed(false);
  form->MlSkinImageButton3Click();
  ASSERT_TRUE(form->Form3);
  QEvent leave(QEvent::Leave);
  // A synthetic Leave event stands in for the pointer moving off the list.
  QApplication::sendEvent(form->Form3, &leave);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->Form3; }, 5000));
  EXPECT_FALSE(button->Pressed());
  // Leaving opened nothing; only the link picked earlier was opened.
  EXPECT_EQ(opened_.size(), 1u);
}

// A list that would run past the right edge of the screen is moved left until its right edge meets
// the screen's edge; its top is unchanged.
TEST_F(ClientWindowTest, DropDownStaysOnTheScreen) {
  Tfrm_main* form = ShowForm();
  const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
  // Unclamped, the list's left edge would be at (screenWidth - 960) + 917 = screenWidth - 43, too
  // close to the edge for the list to fit.
  form->move(screenWidth - 960, 50);  // the button sits 40 pixels from the right edge
  QTest::qWait(0);
  form->MlSkinImageButton3Click();
  ASSERT_TRUE(form->Form3);
  EXPECT_EQ(form->Form3->x(), screenWidth - TForm3::kWidth);
  // y 35 is the same offset below the window's top as in the previous test.
  EXPECT_EQ(form->Form3->y(), form->mapToGlobal(QPoint(0, 35)).y());
  form->Form3->close();
}

// The dialog window is made hidden with a blank page and loads its DialogUrl only when shown. It
// stays on top, is centred on the main window and has its own browser inside a 1-pixel edge.
TEST_F(ClientWindowTest, DialogWindowLoadsItsAddressWhenShown) {
  Tfrm_main* form = ShowForm();
  Tfrm_showdialog dialog(form);  // created hidden, as at start-up
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.size(), QSize(554, 290));
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dialog.wb2->url(), QUrl("about:blank"));
  // The address can be set while the dialog is hidden; nothing loads until show.
  dialog.DialogUrl = server_.Url("/dialog.html");
  dialog.show();
  // No reply was set for this path; the helper counts a failed load as finished too.
  ASSERT_TRUE(WaitForLoaded(dialog.wb2, QUrl(dialog.DialogUrl)));
  EXPECT_EQ(dialog.wb2->geometry(), dialog.rect().adjusted(1, 1, -1, -1)) << "inside its edge";
  const QImage edge = dialog.grab(QRect(0, 100, 2, 2)).toImage();
  EXPECT_EQ(QColor(edge.pixel(0, 0)), skin::Edge);
  EXPECT_EQ(dialog.geometry().center(), form->geometry().center());
  // A separate browser id shows that the dialog has its own browser instance.
  EXPECT_NE(dialog.wb2->BrowserId(), form->wb1->BrowserId());
}

}  // namespace
}  // namespace ferrolin

// The test support function runs the tests in place of gtest's default main, receiving the
// command-line arguments.
int main(int argc, char** argv) {
  return ferrolin::test::RunClientWindowTests(argc, argv);
}
