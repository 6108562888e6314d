#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/RegistryStore.h"

namespace ferrolin {
namespace {
namespace fs = std::filesystem;

class RegistryStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("registry-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  RegistryStore Store() const { return RegistryStore({root_ / "user", root_ / "machine"}); }

  fs::path root_;
};

TEST_F(RegistryStoreTest, TypedValuesSurviveAReopenUnderAnyLetterCase) {
  const std::string text = "Quote \" back\\slash\nnew line \r 中文 tab\t";
  const std::string bytes("\x00\x01\xff\x7f\"\n", 6);
  {
    auto key = Store().OpenKey(RegistryHive::CurrentUser, "Software\\kbr", true);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->WriteString("id", text));
    EXPECT_TRUE(key->WriteInteger("Count", -2));
    EXPECT_TRUE(key->WriteBinary("Blob", bytes));
    EXPECT_TRUE(key->WriteString("", "default"));
    EXPECT_TRUE(key->WriteString("ID", "replaced"));  // same value, other spelling
  }
  auto key = Store().OpenKey(RegistryHive::CurrentUser, "\\SOFTWARE\\KBR\\", false);
  ASSERT_TRUE(key);
  std::string readText, readBytes, readDefault;
  std::int32_t number = 0;
  EXPECT_EQ(key->ReadString("Id", readText), RegistryStatus::Ok);
  EXPECT_EQ(readText, "replaced");
  EXPECT_EQ(key->ReadInteger("count", number), RegistryStatus::Ok);
  EXPECT_EQ(number, -2);
  EXPECT_EQ(key->ReadBinary("BLOB", readBytes), RegistryStatus::Ok);
  EXPECT_EQ(readBytes, bytes);
  EXPECT_EQ(key->ReadString("", readDefault), RegistryStatus::Ok);
  EXPECT_EQ(readDefault, "default");
  EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"id", "Count", "Blob", ""}));

  ASSERT_TRUE(key->WriteString("id", text));
  EXPECT_EQ(key->ReadString("id", readText), RegistryStatus::Ok);
  EXPECT_EQ(readText, text);
  EXPECT_FALSE(Store().KeyExists(RegistryHive::LocalMachine, "Software\\kbr"));  // hives are apart
}

TEST_F(RegistryStoreTest, ReadsReportMissingAndWronglyTypedValuesWithoutTouchingTheResult) {
  auto key = Store().OpenKey(RegistryHive::CurrentUser, "Software\\kbr", true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteInteger("id", 7));
  ASSERT_TRUE(key->WriteString("name", "x"));
  std::string text = "untouched";
  std::int32_t number = 99;
  EXPECT_EQ(key->ReadString("id", text), RegistryStatus::WrongType);
  EXPECT_EQ(key->ReadBinary("name", text), RegistryStatus::WrongType);
  EXPECT_EQ(key->ReadInteger("name", number), RegistryStatus::WrongType);
  EXPECT_EQ(key->ReadString("absent", text), RegistryStatus::NotFound);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(number, 99);
  EXPECT_EQ(key->ValueType("ID"), RegistryValueType::Integer);
  EXPECT_EQ(key->ValueType("absent"), std::nullopt);
  EXPECT_TRUE(key->DeleteValue("NAME"));
  EXPECT_FALSE(key->DeleteValue("name"));
  EXPECT_EQ(key->ReadString("name", text), RegistryStatus::NotFound);
}

TEST_F(RegistryStoreTest, OpeningWithoutCreateLeavesNoTrace) {
  const RegistryStore store = Store();
  EXPECT_FALSE(store.OpenKey(RegistryHive::CurrentUser, "Software\\kbr", false));
  EXPECT_FALSE(fs::exists(root_ / "user"));
  EXPECT_FALSE(store.OpenKey(RegistryHive::CurrentUser, "\\\\", true))
      << "the hive itself is no key";
  EXPECT_TRUE(store.OpenKey(RegistryHive::LocalMachine, "A\\B\\C", true));
  EXPECT_TRUE(store.KeyExists(RegistryHive::LocalMachine, "a\\b"));
  EXPECT_EQ(store.OpenKey(RegistryHive::LocalMachine, "a", false)->SubkeyNames(),
            std::vector<std::string>{"b"});
}

TEST_F(RegistryStoreTest, DeleteKeyRemovesTheWholeSubtreeAndNothingElse) {
  const RegistryStore store = Store();
  const std::string uninstall = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  store.OpenKey(RegistryHive::LocalMachine, uninstall + "Tarvello\\Sub\\Deeper", true)
      ->WriteString("v", "1");
  store.OpenKey(RegistryHive::LocalMachine, uninstall + "Tarvello", false)
      ->WriteString("DisplayName", "T");
  store.OpenKey(RegistryHive::LocalMachine, uninstall + "Tarvello2", true)
      ->WriteString("DisplayName", "U");

  EXPECT_TRUE(store.DeleteKey(RegistryHive::LocalMachine, uninstall + "TARVELLO"));
  EXPECT_FALSE(store.KeyExists(RegistryHive::LocalMachine, uninstall + "Tarvello"));
  EXPECT_TRUE(store.KeyExists(RegistryHive::LocalMachine, uninstall + "Tarvello2"));
  EXPECT_FALSE(store.DeleteKey(RegistryHive::LocalMachine, uninstall + "Tarvello"))
      << "already gone";
  EXPECT_FALSE(store.DeleteKey(RegistryHive::LocalMachine, "\\")) << "the hive stays";
  EXPECT_TRUE(fs::exists(root_ / "machine"));
}

TEST_F(RegistryStoreTest, HostileKeyNamesStayInsideTheirHive) {
  const RegistryStore store = Store();
  for (const char* name : {"..", ".", "a/../../b", ".values", "%2e%2e", "x%y"}) {
    auto key = store.OpenKey(RegistryHive::CurrentUser, std::string("Software\\") + name, true);
    ASSERT_TRUE(key) << name;
    EXPECT_TRUE(key->WriteString("n", name));
    const fs::path directory = fs::weakly_canonical(key->Directory());
    EXPECT_EQ(directory.parent_path(), fs::weakly_canonical(root_ / "user" / "software")) << name;
  }
  auto parent = store.OpenKey(RegistryHive::CurrentUser, "Software", false);
  EXPECT_EQ(parent->SubkeyNames().size(), 6u);
  EXPECT_TRUE(parent->ValueNames().empty()) << "a key named .values is not the value file";
}

TEST_F(RegistryStoreTest, MalformedValueFileIsReportedAndNotOverwritten) {
  auto key = Store().OpenKey(RegistryHive::CurrentUser, "Software\\kbr", true);
  ASSERT_TRUE(key);
  const fs::path file = key->Directory() / ".values";
  for (const char* content :
       {"\"id\"=\"open\n", "\"id\"=dword:12\n", "\"id\"=hex:1\n", "garbage\n"}) {
    std::ofstream(file, std::ios::trunc) << content;
    std::string text;
    EXPECT_EQ(key->ReadString("id", text), RegistryStatus::Unreadable) << content;
    EXPECT_FALSE(key->WriteString("other", "x")) << content;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

TEST_F(RegistryStoreTest, ConcurrentWritersOfOneKeyLoseNoValue) {
  const RegistryStore store = Store();
  store.OpenKey(RegistryHive::CurrentUser, "Software\\kbr", true);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto key = store.OpenKey(RegistryHive::CurrentUser, "Software\\kbr", false);
      for (int i = 0; i < 25; ++i) key->WriteInteger("v" + std::to_string(w * 100 + i), i);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(store.OpenKey(RegistryHive::CurrentUser, "Software\\kbr", false)->ValueNames().size(),
            100u);
}

TEST_F(RegistryStoreTest, EnvironmentRootHoldsBothHives) {
  setenv("FERROLIN_REGISTRY_ROOT", root_.c_str(), 1);
  const RegistryRoots roots = RegistryRoots::FromEnvironment();
  unsetenv("FERROLIN_REGISTRY_ROOT");
  EXPECT_EQ(roots.CurrentUser, root_ / "HKEY_CURRENT_USER");
  EXPECT_EQ(roots.LocalMachine, root_ / "HKEY_LOCAL_MACHINE");
}

}  // namespace
}  // namespace ferrolin
