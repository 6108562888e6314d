/*
 * Tests for node settings: the built-in defaults, the config file and command-line flags, and
 * EnsureOperator's per-folder operator password. LoadNodeSettings reads the config file from the
 * folder named by --data and then applies the flags, so a flag beats the file whatever its
 * position. LoadNodeSettings and ParseNodeSettingsFile both return an empty string on success and
 * an error text otherwise. The file also covers error texts for bad input and the keyed hex
 * encoding round trip.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "middleware/formats/KvCommon.h"
#include "node/core/NodeSettings.h"
#include "node/core/VerifyId.h"

namespace ferrolin {
namespace {

// A default-built TNodeSettings carries the client's key, root node and built-in user, and
// consecutive ports 5880, 5881 and 5882.
TEST(NodeSettingsTest, DefaultsAreTheClientsValues) {
  const TNodeSettings s;
  EXPECT_EQ(s.TransferKey, "5e21a9c04bf37");
  EXPECT_EQ(s.RootNodeId, "china");
  EXPECT_EQ(s.PasswordOf("Admin"), "3ACC06A38778A716DE98");
  EXPECT_EQ((std::vector<int>{s.AddressingPort, s.TaskPort, s.MessagePort}),
            (std::vector<int>{5880, 5881, 5882}));
}

TEST(NodeSettingsTest, FileThenFlags) {
  const std::string dir = std::filesystem::temp_directory_path() / "ferrolin-node-settings-test";
  std::filesystem::create_directories(dir);
  // The file sits in the data folder under the name ferrolin-node.conf. It mixes plain keys, a
  // comment line and a [users] section.
  std::ofstream(dir + "/ferrolin-node.conf") << "# node\n"
                                                "transfer_key = other-key\n"
                                                "task_port = 7001\n"
                                                "message_port = 7002\n"
                                                "listen = 0.0.0.0\n"
                                                "[users]\n"
                                                "Operator = secret\n";
  TNodeSettings s;
  std::vector<std::string> rest;
  // --task-port comes before --data yet still beats the file's 7001. --title and its value are not
  // settings and are returned through `rest` instead of failing.
  EXPECT_EQ(LoadNodeSettings({"--task-port", "7101", "--data", dir, "--title", "x"}, s, &rest), "");
  EXPECT_EQ(s.TransferKey, "other-key");
  EXPECT_EQ(s.TaskPort, 7101);  // the flag wins over the file
  EXPECT_EQ(s.MessagePort, 7002);
  EXPECT_EQ(s.PublicAddress(), "127.0.0.1");  // all interfaces: tell peers loopback
  // Parsing a single line into an existing settings object changes only that setting.
  EXPECT_EQ(ParseNodeSettingsFile("public_address = 10.0.0.5\n", s), "");
  EXPECT_EQ(s.PublicAddress(), "10.0.0.5");
  EXPECT_TRUE(s.Database.empty());  // SQLite in the data folder unless a database is named
  EXPECT_EQ(LoadNodeSettings({"--database", "postgresql://n@db/ferrolin"}, s), "");
  EXPECT_EQ(s.Database, "postgresql://n@db/ferrolin");
  // The three limits are parsed into their integer fields.
  EXPECT_EQ(ParseNodeSettingsFile("unsigned_idle_timeout = 5\nmax_connections_per_address = 4000\n"
                                  "unsigned_input_budget = 128\n",
                                  s),
            "");
  EXPECT_EQ(s.UnsignedIdleTimeoutSeconds, 5);
  EXPECT_EQ(s.MaxConnectionsPerAddress, 4000);
  EXPECT_EQ(s.UnsignedInputBudgetMiB, 128);
  // User names are matched regardless of case: the file wrote "Operator" and the lookup uses
  // "operator".
  EXPECT_EQ(s.PasswordOf("operator"), "secret");
  EXPECT_FALSE(s.PasswordOf("admin"));  // a [users] section replaces the built-in user
  EXPECT_EQ(rest, (std::vector<std::string>{"--title", "x"}));
  std::filesystem::remove_all(dir);
}

// A load alone creates no operator. EnsureOperator then creates a 24-character password in a file
// that only the owner may read and write. Later loads and calls reuse it, and a different data
// folder gets its own password.
TEST(NodeSettingsTest, TheOperatorIsMadeOnceWithAPrivateRandomPassword) {
  const std::string dir = std::filesystem::temp_directory_path() / "ferrolin-node-operator-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  TNodeSettings first;
  ASSERT_EQ(LoadNodeSettings({"--data", dir}, first), "");
  EXPECT_TRUE(first.Operators.empty());
  ASSERT_EQ(EnsureOperator(first), "");
  const auto password = first.OperatorPasswordOf("Operator");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 24u);
  // The operator password is kept apart from the client's built-in user password.
  EXPECT_NE(first.PasswordOf("admin"), password);  // the client's credentials stay the client's
  EXPECT_EQ(std::filesystem::status(OperatorFilePath(first)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A later start and `push` read the same operator; another folder gets another password.
  TNodeSettings again;
  // A fresh load of the same folder reads back the stored operator without EnsureOperator.
  ASSERT_EQ(LoadNodeSettings({"--data", dir}, again), "");
  EXPECT_EQ(again.OperatorPasswordOf("operator"), password);
  // A second EnsureOperator keeps the existing password rather than making a new one.
  ASSERT_EQ(EnsureOperator(again), "");
  EXPECT_EQ(again.OperatorPasswordOf("operator"), password);
  TNodeSettings other;
  other.DataDir = dir + "/other";
  std::filesystem::create_directories(other.DataDir);
  ASSERT_EQ(EnsureOperator(other), "");
  EXPECT_NE(other.OperatorPasswordOf("operator"), password);
  std::filesystem::remove_all(dir);
}

// Each bad flag yields an error naming the option or the problem. Errors from the settings file
// name the offending line.
TEST(NodeSettingsTest, BadInputIsNamed) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--task-port", "-1"}, "bad value for task-port"},
      {{"--message-port", "70000"}, "bad value for message-port"},
      {{"--listen"}, "needs a value"},
      {{"--verbose"}, "unknown option"},
      {{"--database", "mysql://db/ferrolin"}, "bad value for database"},
  };
  for (const auto& c : cases) {
    TNodeSettings s;
    EXPECT_NE(LoadNodeSettings(c.args, s).find(c.error), std::string::npos) << c.error;
  }
  TNodeSettings s;
  EXPECT_NE(ParseNodeSettingsFile("root_node_id = a#b\n", s).find("line 1"), std::string::npos);
  // Zero or negative limits are refused as bad values.
  for (const char* line : {"unsigned_idle_timeout = 0\n", "max_connections_per_address = 0\n",
                           "unsigned_input_budget = -1\n"}) {
    EXPECT_NE(ParseNodeSettingsFile(line, s).find("bad value"), std::string::npos) << line;
  }
  EXPECT_NE(ParseNodeSettingsFile("\n[nodes]\n", s).find("line 2: unknown section"),
            std::string::npos);
}

// Checks 256 seed and key pairs against three plain texts, including control and high bytes. The
// output holds two hex digits per byte plus two more, so 13 bytes give 28 characters, and decoding
// needs only the key, not the seed.
TEST(VerifyIdTest, DecodesToThePlainTextForEverySeed) {
  const std::string plains[] = {"5e21a9c04bf37", "~\x7f\x01 ", std::string("\xff\xfe\x80", 3)};
  for (const auto& plain : plains) {
    for (int seed = 0; seed < 256; ++seed) {
      const std::string key = std::to_string(1234567 + seed);
      const std::string hex = EncodeKeyedHex(plain, key, static_cast<unsigned char>(seed));
      ASSERT_EQ(hex.size(), 2 * plain.size() + 2);
      ASSERT_EQ(DecodeKeyedHex(hex, key), plain) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace ferrolin
