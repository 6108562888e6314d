#include <gtest/gtest.h>

#include "middleware/services/FileTransfer.h"
#include "middleware/services/KvUpgrade.h"
#include "middleware/services/RemoteIniFile.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {
namespace {

TEST(RestartBatchTextTest, SevenLinesWithThePathsQuoted) {
  EXPECT_EQ(RestartBatchText("/opt/tarvello/ferrolin", "/tmp/ferrolin"),
            "@echo off\r\n"
            ":deleteself\r\n"
            "del \"/opt/tarvello/ferrolin\"\r\n"
            "if exist \"/opt/tarvello/ferrolin\" goto deleteself\r\n"
            "copy \"/tmp/ferrolin\" \"/opt/tarvello/ferrolin\" /y\r\n"
            "del \"/tmp/ferrolin\"\r\n"
            "\"/opt/tarvello/ferrolin\"\r\n");
  // A new path that is quoted already stays as it is.
  const std::string text = RestartBatchText("/a/b", "\"/tmp/new b\"");
  EXPECT_NE(text.find("copy \"/tmp/new b\" \"/a/b\" /y\r\ndel \"/tmp/new b\"\r\n"),
            std::string::npos);
}

TEST(KvUpgradeTest, ReplacingWithAMissingFileFailsWithoutABatch) {
  TKvUpgrade upgrade;
  std::string reason;
  bool before = false;
  upgrade.ReplaceSelfFail = [&](TKvUpgrade*, const std::string& r) { reason = r; };
  upgrade.BeforeRestart = [&](TKvUpgrade*) { before = true; };
  upgrade.ReplaceSelfAndRestart("/nonexistent/ferrolin-new");
  EXPECT_EQ(reason, "The new program file not found!");
  EXPECT_FALSE(before);
  upgrade.SetTargetNodeId("CHINA");
  EXPECT_EQ(upgrade.TargetNodeId(), "china");
}

TEST(ServicePropertiesTest, RejectedValuesKeepTheOldOneAndSaySo) {
  TakeRecordedInvalidValues();
  TFileTransfer transfer;
  TRemoteIniFile ini;
  transfer.SetTaskTimeout(0);
  transfer.SetThreadCount(0);
  transfer.SetThreadCount(17);
  transfer.SetThreadCount(16);
  ini.SetTaskTimeout(901);
  ini.SetTaskTimeout(1);
  EXPECT_EQ(transfer.TaskTimeout(), 30);
  EXPECT_EQ(transfer.ThreadCount(), 16);
  EXPECT_EQ(ini.TaskTimeout(), 1);
  EXPECT_EQ(
      TakeRecordedInvalidValues(),
      (std::vector<std::string>{
          "Invalid value! (Must be 1-900 seconds)", "Invalid value! (1-16 threads allowed)",
          "Invalid value! (1-16 threads allowed)", "Invalid value! (Must be 1-900 seconds)"}));
  // Without a connection nothing is sent.
  std::string code, text;
  EXPECT_FALSE(transfer.DownloadFile(u"a", "/tmp/never-written", 0));
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "0250202");
  EXPECT_FALSE(ini.ProbeIniFile());
}

}  // namespace
}  // namespace ferrolin
