#include <gtest/gtest.h>

#include "node/sql/PgStatementCache.h"

namespace ferrolin {
namespace {

TEST(PgStatementCacheTest, KeepsTheRecentlyUsedAndHandsOutWhatItForgets) {
  TPgStatementCache cache(2);
  EXPECT_FALSE(cache.Find("a"));
  const std::string a = cache.NameFor(), b = cache.NameFor(), c = cache.NameFor();
  EXPECT_NE(a, b);
  cache.Settle("a", a);
  cache.Settle("b", b);
  EXPECT_EQ(cache.Find("a")->Name, a);  // b is now the least recently used
  cache.Settle("c", c);
  EXPECT_FALSE(cache.Find("b"));
  EXPECT_EQ(cache.TakeEvicted(), std::vector<std::string>{b});
  EXPECT_TRUE(cache.TakeEvicted().empty());

  // A template that would not prepare is remembered too, and has nothing to deallocate.
  cache.Settle("d", {});
  EXPECT_EQ(cache.Find("d")->Name, "");
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.TakeEvicted(), std::vector<std::string>{a});
  cache.Forget("c");
  EXPECT_EQ(cache.TakeEvicted(), std::vector<std::string>{c});
  cache.Forget("d");
  EXPECT_TRUE(cache.TakeEvicted().empty());

  // A new connection has nothing prepared, and no old name comes back.
  cache.Settle("e", cache.NameFor());
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(cache.TakeEvicted().empty());
  EXPECT_NE(cache.NameFor(), a);
}

}  // namespace
}  // namespace ferrolin
