#include <gtest/gtest.h>

#include "uninstall/VersionInfo.h"

namespace ferrolin {
namespace {

TVersionFields Table(std::vector<std::pair<std::string, std::string>> strings,
                     std::string key = "080404b0") {
  TVersionFields fields;
  fields.Major = 2;
  fields.Minor = 32;
  fields.TableKey = std::move(key);
  fields.Strings = std::move(strings);
  return fields;
}

TEST(VersionInfoTest, ProductNameComesFromTheLastStringTableAndExactKeys) {
  const struct {
    const char* what;
    std::vector<TVersionFields> tables;
    std::string expected;
  } cases[] = {
      {"one table",
       {Table({{"CompanyName", "x"}, {"ProductName", "塔维洛 Tarvello"}})},
       "塔维洛 Tarvello"},
      {"last table wins",
       {Table({{"ProductName", "first"}}), Table({{"ProductName", "second"}}, "040904b0")},
       "second"},
      {"last table lacks it",
       {Table({{"ProductName", "first"}}), Table({{"FileVersion", "2.32"}})},
       ""},
      {"key case differs", {Table({{"productname", "x"}})}, ""},
      {"no tables", {}, ""},
      {"odd lengths", {Table({{"A", "1"}, {"ProductName", "abc"}, {"B", "22"}})}, "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProductNameFromVersionInfo(BuildVersionInfo(c.tables)), c.expected) << c.what;
}

TEST(VersionInfoTest, ResourceWithoutTheFixedSignatureIsInvalid) {
  std::string resource = BuildVersionInfo({Table({{"ProductName", "Tarvello"}})});
  const std::size_t signature = resource.find(std::string("\xbd\x04\xef\xfe", 4));
  ASSERT_NE(signature, std::string::npos);
  resource[signature] = 0;
  EXPECT_EQ(ProductNameFromVersionInfo(resource), "");
}

TEST(VersionInfoTest, DamagedResourcesReadAsEmptyAndStayInBounds) {
  const std::string resource = BuildVersionInfo({Table({{"ProductName", "Tarvello"}})});
  for (std::size_t size = 0; size < resource.size(); ++size) {
    std::string cut = resource.substr(0, size);
    cut.shrink_to_fit();  // lets the sanitizer see a read past the end
    const std::string name = ProductNameFromVersionInfo(cut);
    EXPECT_TRUE(name.empty() || name == "Tarvello") << size;
  }
  for (std::size_t at = 0; at < resource.size(); ++at) {
    std::string damaged = resource;
    damaged[at] = static_cast<char>(0xff);
    ProductNameFromVersionInfo(damaged);
  }
}

TEST(VersionInfoTest, ExecutableCarriesItsProductNameFromTheBuild) {
  EXPECT_EQ(ReadProductName("/proc/self/exe"), "Tarvello");
  EXPECT_EQ(ReadElfSection("/proc/self/exe", ".no_such_section"), "");
  EXPECT_EQ(ReadProductName("/nonexistent"), "");
  EXPECT_EQ(ReadProductName(FERROLIN_SOURCE_DIR "/CMakeLists.txt"), "");
}

}  // namespace
}  // namespace ferrolin
