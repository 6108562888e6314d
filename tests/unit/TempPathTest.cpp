#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/TempPath.h"

namespace ferrolin {
namespace {

// Puts the process's TMPDIR back as it was, so later tests see the caller's setting.
class TempPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("TMPDIR")) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TempPathTest, EndsInOneSlashAndFallsBackToTmp) {
  const struct {
    const char* tmpdir;  // nullptr: unset
    const char* expected;
  } cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/x", "/var/x/"}, {"/var/x/", "/var/x/"}};
  for (const auto& c : cases) {
    if (c.tmpdir == nullptr) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(TempPath(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

}  // namespace
}  // namespace ferrolin
