/*
 * Unit tests for upgrade-related code. They cover TKvUpgrade's self-replacement failing on a
 * missing file, and FileSha256Hex and VerifyModuleFile checking downloaded files against a listed
 * digest. They also cover range checks on TFileTransfer and TRemoteIniFile properties, which
 * record a notice for each rejected value; TakeRecordedInvalidValues drains these notices.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>

#include "middleware/formats/Sha256.h"
#include "middleware/services/FileTransfer.h"
#include "middleware/services/KvUpgrade.h"
#include "middleware/services/RemoteIniFile.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {
namespace {

// The missing file is reported through ReplaceSelfFail, and BeforeRestart is never called; node
// ids are stored in lower case.
TEST(KvUpgradeTest, ReplacingWithAMissingFileFailsBeforeTheRestart) {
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

// The one-million-byte input makes the hash read more than one buffer. A removed file yields
// nullopt rather than a digest.
TEST(Sha256Test, KnownDigestsOfFiles) {
  const std::string path = testing::TempDir() + "sha256-vector";
  const struct {
    std::string content;
    const char* digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read buffer.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    std::ofstream(path, std::ios::binary) << v.content;
    EXPECT_EQ(FileSha256Hex(path), v.digest) << v.content.size();
  }
  std::filesystem::remove(path);
  EXPECT_EQ(FileSha256Hex(path), std::nullopt);
}

// Digests compare without case, and an empty listed digest skips the comparison. A wrong, short or
// non-hex digest gives the mismatch message. An empty file fails even with a matching digest, and
// a missing file or the folder gives the read message.
TEST(VerifyModuleFileTest, OnlyAReadableNonEmptyFileWithTheListedDigestPasses) {
  const std::string dir = testing::TempDir();
  std::ofstream(dir + "module-abc", std::ios::binary) << "abc";
  std::ofstream(dir + "module-empty", std::ios::binary);
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string file, sha256, error;
  } cases[] = {
      {"module-abc", abc, ""},
      {"module-abc", upper, ""},
      {"module-abc", "", ""},  // the list gives no digest
      {"module-abc", "ca" + abc.substr(2), "下载的文件与模块清单中的 SHA-256 校验值不符。"},
      {"module-abc", abc.substr(1), "下载的文件与模块清单中的 SHA-256 校验值不符。"},
      {"module-abc", abc.substr(0, 62) + "zz", "下载的文件与模块清单中的 SHA-256 校验值不符。"},
      {"module-empty", "", "下载的文件为空。"},
      {"module-empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "下载的文件为空。"},
      {"module-absent", "", "下载的文件无法读取。"},
      {"", abc, "下载的文件无法读取。"},  // the folder itself
  };
  for (const auto& c : cases) {
    // Starts as "stale" to show that a pass sets error to empty.
    std::string error = "stale";
    EXPECT_EQ(VerifyModuleFile(dir + c.file, c.sha256, error), c.error.empty())
        << c.file << " " << c.sha256;
    EXPECT_EQ(error, c.error) << c.file << " " << c.sha256;
  }
}

TEST(ServicePropertiesTest, RejectedValuesKeepTheOldOneAndSaySo) {
  // The first call drains notices left by earlier code.
  TakeRecordedInvalidValues();
  TFileTransfer transfer;
  TRemoteIniFile ini;
  transfer.SetTaskTimeout(0);
  transfer.SetThreadCount(0);
  transfer.SetThreadCount(17);
  transfer.SetThreadCount(16);
  ini.SetTaskTimeout(901);
  ini.SetTaskTimeout(1);
  // The rejected timeouts (0, 901) and thread counts (0, 17) keep the prior value and add one
  // notice each, in call order; 16 threads and 1 second are accepted.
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
  // Without a connection the download fails and leaves code 0250202 as the last error.
  EXPECT_FALSE(transfer.DownloadFile(u"a", "/tmp/never-written", 0));
  transfer.TakeLastError(code, text);
  EXPECT_EQ(code, "0250202");
  EXPECT_FALSE(ini.ProbeIniFile());
}

}  // namespace
}  // namespace ferrolin
