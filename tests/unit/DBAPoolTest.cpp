/*
 * Checks the pool of database accessors. Slots up to the maximum are handed out, tagged with their
 * index, and reused on release. The limit setters reject out-of-range values, recording a notice
 * each time, and refuse any change once an accessor is out. Two threads can acquire and release at
 * once. A last test checks a lone accessor's defaults, its timeout range, its node id, and the
 * error it reports without a connection. Each test that reads notices first calls
 * TakeRecordedInvalidValues to drop any left by earlier tests.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "middleware/services/DBAPool.h"
#include "middleware/services/DbAccessor.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {
namespace {

TEST(DBAPoolTest, SlotsAreHandedOutUpToTheLimitAndReused) {
  TakeRecordedInvalidValues();
  TDBAPool pool;
  std::vector<TDBAccessor*> out;
  // With the default limits ten slots can be handed out, tagged 0 to 9 in order.
  for (int i = 0; i < 10; ++i) out.push_back(pool.AcquireAccessor());
  for (int i = 0; i < 10; ++i) {
    ASSERT_NE(out[i], nullptr);
    EXPECT_EQ(out[i]->Tag(), i);
  }
  EXPECT_EQ(pool.AcquireAccessor(), nullptr);  // the eleventh
  // The released slot is the next one handed out, and it keeps its tag.
  pool.ReleaseAccessor(out[2]);
  TDBAccessor* again = pool.AcquireAccessor();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Tag(), 2);
  EXPECT_EQ(pool.InUseCount(), 10);
  // Releasing a foreign accessor changes nothing.
  TDBAccessor stranger;
  stranger.SetTag(3);
  pool.ReleaseAccessor(&stranger);
  EXPECT_EQ(pool.InUseCount(), 10);
}

TEST(DBAPoolTest, LimitsAreCheckedWithTheirMessages) {
  TakeRecordedInvalidValues();
  TDBAPool pool;
  // Read against the notices: 0 and 17 fail the 1-16 range, 65 fails the 1-64 range, and 3 is
  // below the minimum of 4. 12 is accepted.
  pool.SetMinObjects(0);
  pool.SetMinObjects(17);
  pool.SetMaxObjects(65);
  pool.SetMinObjects(4);
  pool.SetMaxObjects(3);
  pool.SetMaxObjects(12);
  EXPECT_EQ(pool.MinObjects(), 4);
  EXPECT_EQ(pool.MaxObjects(), 12);
  pool.SetMinObjects(16);  // raises MaxObjects along
  EXPECT_EQ(pool.MaxObjects(), 16);
  // With one accessor out, both setters below are refused and the limits stay at 16.
  TDBAccessor* accessor = pool.AcquireAccessor();
  pool.SetMinObjects(2);
  pool.SetMaxObjects(20);
  EXPECT_EQ(pool.MinObjects(), 16);
  EXPECT_EQ(pool.MaxObjects(), 16);
  pool.ReleaseAccessor(accessor);
  EXPECT_EQ(TakeRecordedInvalidValues(),
            (std::vector<std::string>{
                "Invalid value! (1-16 be allowed)", "Invalid value! (1-16 be allowed)",
                "Invalid value! (1-64 be allowed)",
                "Invalid value! (MaxObjects must be higher than MinObjects)",
                "Can not change this property when objects have be allocated.",
                "Can not change this property when objects have be allocated."}));
}

TEST(DBAPoolTest, TwoThreadsShareThePool) {
  TDBAPool pool;
  // 64 slots leave room for both threads' pairs at the same time.
  pool.SetMaxObjects(64);
  auto churn = [&pool] {
    for (int i = 0; i < 2000; ++i) {
      TDBAccessor* a = pool.AcquireAccessor();
      TDBAccessor* b = pool.AcquireAccessor();
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      ASSERT_NE(a->Tag(), b->Tag());
      pool.ReleaseAccessor(a);
      pool.ReleaseAccessor(b);
    }
  };
  std::thread worker(churn);
  churn();
  worker.join();
  EXPECT_EQ(pool.InUseCount(), 0);
}

TEST(DBAccessorTest, PropertiesKeepTheirRules) {
  TakeRecordedInvalidValues();
  TDBAccessor accessor;
  EXPECT_EQ(accessor.TaskTimeout(), 30);
  EXPECT_EQ(accessor.IsolationLevel(), ilCursorStability);
  // 0 and 901 are rejected and 900 is accepted, which bounds the range at 1 to 900 seconds.
  accessor.SetTaskTimeout(0);
  accessor.SetTaskTimeout(901);
  EXPECT_EQ(accessor.TaskTimeout(), 30);
  accessor.SetTaskTimeout(900);
  EXPECT_EQ(accessor.TaskTimeout(), 900);
  EXPECT_EQ(TakeRecordedInvalidValues(),
            (std::vector<std::string>(2, "Invalid value! (Must be 1-900 seconds)")));
  accessor.SetTargetNodeId("china");
  // Setting the id again in upper case leaves the stored "china" as it was.
  accessor.SetTargetNodeId("CHINA");
  EXPECT_EQ(accessor.TargetNodeId(), "china");
  // No connection: not ready, nothing sent.
  accessor.SetTargetDatabaseId("ferrolin");
  // affected starts at 7 to show that a failed call leaves it untouched.
  std::int32_t affected = 7;
  EXPECT_FALSE(accessor.ExecuteSQL(u"select 1", affected));
  EXPECT_EQ(affected, 7);
  std::u16string code, text;
  accessor.TakeLastError(code, text);
  EXPECT_EQ(code, u"0210705");
  EXPECT_EQ(text, u"System not ready to commit task.");
}

}  // namespace
}  // namespace ferrolin
