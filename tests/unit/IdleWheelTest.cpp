#include <gtest/gtest.h>

#include <vector>

#include "node/server/IdleWheel.h"

namespace ferrolin {
namespace {

std::vector<TIdleWheel::TKey> AdvanceTo(TIdleWheel& wheel, std::int64_t now) {
  std::vector<TIdleWheel::TKey> expired;
  wheel.Advance(now, [&](TIdleWheel::TKey key) { expired.push_back(key); });
  return expired;
}

TEST(IdleWheelTest, ExpiresOnlySilentConnectionsAtTheirTimeout) {
  TIdleWheel wheel;
  wheel.Add(1, 100, 10);
  wheel.Add(2, 100, 10);
  wheel.Add(3, 100, 30);
  EXPECT_TRUE(AdvanceTo(wheel, 109).empty());
  wheel.Touch(2, 105);
  EXPECT_EQ(AdvanceTo(wheel, 110), std::vector<TIdleWheel::TKey>{1});
  EXPECT_TRUE(AdvanceTo(wheel, 114).empty());
  EXPECT_EQ(AdvanceTo(wheel, 115), std::vector<TIdleWheel::TKey>{2});
  wheel.Remove(3);
  EXPECT_TRUE(AdvanceTo(wheel, 200).empty());
  EXPECT_EQ(wheel.Size(), 0u);
}

TEST(IdleWheelTest, AConnectionGivenALongerTimeoutOutlivesItsFirstOne) {
  TIdleWheel wheel;
  wheel.Add(1, 100, 5);  // not signed in yet
  wheel.Add(2, 100, 5);
  wheel.SetTimeout(1, 60);  // signed in
  EXPECT_EQ(AdvanceTo(wheel, 105), std::vector<TIdleWheel::TKey>{2});
  EXPECT_TRUE(AdvanceTo(wheel, 159).empty());
  EXPECT_EQ(AdvanceTo(wheel, 160), std::vector<TIdleWheel::TKey>{1});
}

TEST(IdleWheelTest, ALongStallAndTimeoutsBeyondOneTurnStillExpire) {
  TIdleWheel wheel;
  wheel.Add(1, 0, 5);
  wheel.Add(2, 0, TIdleWheel::kSlots + 100);  // clamped to less than a turn
  // The loop thread was away for longer than a whole turn of the wheel.
  const auto expired = AdvanceTo(wheel, 3 * TIdleWheel::kSlots);
  EXPECT_EQ(expired.size(), 2u);
}

}  // namespace
}  // namespace ferrolin
