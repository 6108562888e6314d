// Pushed notices from a real ferrolin-node to the popup of a client signed in from this process:
// the texts and the slide on this screen, a notice for another computer, two quick notices, and
// the time from sending a push to the popup being shown.
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "client/ClientSession.h"
#include "client/MainForm.h"
#include "client/MsgForm.h"
#include "tests/gui/ClientTestSupport.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSignInMs = 30000;
constexpr int kNoticeMs = 10000;

class NoticePopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start());
    const QByteArray server = QStringLiteral(
                                  "[server]\r\naddress=127.0.0.1\r\naddressing_port=%1\r\n"
                                  "message_port=%2\r\ntask_port=%3\r\n[hosts]\r\ngeo=%4\r\n")
                                  .arg(node_.AddressingPort)
                                  .arg(node_.MessagePort)
                                  .arg(node_.TaskPort)
                                  .arg(portal_.Host())
                                  .toUtf8();
    appDir_ = test::MakeProgramFolder(dir_, portal_.Host(), server);
    form_ = std::make_unique<Tfrm_main>(appDir_);
    // Signed in once a notice for this computer shows (the receiver is switched on just after the
    // connection is tagged, so the first notices may reach the connection but not the popup).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return Push(form_->Context.ComputerCode, "准备", "") == 1 && WaitForTitle("准备", 1000);
        },
        kSignInMs));
  }
  void TearDown() override { form_.reset(); }

  // Runs `ferrolin-node push`; the number of connections it reached, or -1.
  int Push(const QString& to, const QString& title, const QString& nr) {
    std::vector<std::string> args{
        "--title", title.toStdString(), "--title-url", "http://127.0.0.1/t",
        "--nr",    nr.toStdString(),    "--nr-url",    "http://127.0.0.1/n"};
    if (!to.isEmpty()) args.insert(args.begin(), {"--to", to.toStdString()});
    std::string out;
    if (node_.Push(args, &out) != 0) return -1;
    int reached = -1;
    const auto at = out.find(" to ");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, " to %d", &reached);
    return reached;
  }

  bool WaitForTitle(const QString& title, int timeoutMs = kNoticeMs) {
    return QTest::qWaitFor(
        [&] {
          return MsgWindow() && MsgWindow()->isVisible() && MsgWindow()->msg_title->text() == title;
        },
        timeoutMs);
  }

  test::TLocalHttpServer portal_;
  testing::TNodeProcess node_;
  QTemporaryDir dir_;
  QString appDir_;
  std::unique_ptr<Tfrm_main> form_;
};

TEST_F(NoticePopupTest, ANoticeToEveryoneSlidesUpWithItsTexts) {
  MsgWindow()->hide();
  ASSERT_EQ(Push({}, "运价快讯", "上海至洛杉矶运价下调，详情请查看。"), 1);
  ASSERT_TRUE(WaitForTitle("运价快讯"));
  Tfrm_msg* popup = MsgWindow();
  EXPECT_EQ(popup->msg_nr->text(), "上海至洛杉矶运价下调，详情请查看。");
  EXPECT_EQ(popup->TitleUrl, "http://127.0.0.1/t");
  EXPECT_EQ(popup->ContentUrl, "http://127.0.0.1/n");
  EXPECT_EQ(popup->windowTitle(), "信息提示");
  EXPECT_TRUE(popup->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(popup->ClientArea->size(), QSize(360, 190));

  const QRect screen = popup->screen()->geometry();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->tmr1->isActive(); }, kNoticeMs));
  EXPECT_EQ(popup->x(), screen.width() - popup->width() - 1);
  EXPECT_LE(popup->y(), screen.height() - 250);
  EXPECT_GT(popup->y(), screen.height() - 252);
  test::KeepScreenshot(popup->grab().toImage(), "notice-popup-pushed");
}

TEST_F(NoticePopupTest, ANoticeForAnotherComputerShowsNothing) {
  MsgWindow()->close();
  EXPECT_EQ(Push("ANOTHER-COMPUTER", "别人的快讯", "x"), 0);
  // Notices travel in order on the one channel: once the next one is shown, the other would have
  // been shown before it.
  ASSERT_EQ(Push(form_->Context.ComputerCode, "自己的快讯", "y"), 1);
  ASSERT_TRUE(WaitForTitle("自己的快讯"));
}

TEST_F(NoticePopupTest, TheSecondOfTwoQuickNoticesReplacesTheFirst) {
  Tfrm_msg* popup = MsgWindow();
  ASSERT_EQ(Push({}, "第一条", "1"), 1);
  ASSERT_EQ(Push({}, "第二条", "2"), 1);
  ASSERT_TRUE(WaitForTitle("第二条"));
  EXPECT_EQ(MsgWindow(), popup) << "one window for every notice";
  EXPECT_EQ(popup->msg_nr->text(), "2");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->tmr1->isActive(); }, kNoticeMs));
}

// Reports, never asserts, how long a notice takes from `ferrolin-node push` starting to the popup
// showing it (the push program's own start-up included).
TEST_F(NoticePopupTest, MeasurePushToPopup) {
  Clock::time_point shownAt;
  // Connected after the window's own handler: it runs once the popup has the notice.
  QObject probe;
  QObject::connect(form_->Session, &TClientSession::noticeArrived, &probe,
                   [&] { shownAt = Clock::now(); });
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const QString title = QStringLiteral("快讯 %1").arg(i);
    const Clock::time_point sent = Clock::now();
    ASSERT_EQ(Push({}, title, "测"), 1);
    ASSERT_TRUE(WaitForTitle(title));
    ms.push_back(std::chrono::duration<double, std::milli>(shownAt - sent).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("push to popup over %zu notices: median %.1f ms, p99 %.1f ms\n", ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
  RecordProperty("median_ms", static_cast<int>(ms[ms.size() / 2]));
  RecordProperty("p99_ms", static_cast<int>(ms[ms.size() * 99 / 100]));
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  return ferrolin::test::RunClientWindowTests(argc, argv);
}
