#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/TempPath.h"

namespace ferrolin {
namespace {

TEST(TempPathTest, EndsInOneSlashAndFallsBackToTmp) {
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
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace ferrolin
