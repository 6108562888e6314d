#include <gtest/gtest.h>

#include <set>
#include <string>

#include "node/ini/Rollout.h"

namespace ferrolin {
namespace {

TEST(RolloutCohortTest, StableAndWideningKeepsTheFirstShare) {
  EXPECT_EQ(RolloutCohort("PC-1"), RolloutCohort("PC-1"));
  TRolloutState state;
  state.Version = "2.33";
  int in10 = 0, in50 = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = "COMPUTER-" + std::to_string(i);
    state.Percent = 10;
    const bool first = InRollout(state, code);
    state.Percent = 50;
    const bool wider = InRollout(state, code);
    EXPECT_TRUE(!first || wider) << code;
    in10 += first;
    in50 += wider;
    state.Percent = 0;
    EXPECT_FALSE(InRollout(state, code));
    state.Percent = 100;
    EXPECT_TRUE(InRollout(state, code));
    state.Halted = true;
    EXPECT_FALSE(InRollout(state, code));
    state.Halted = false;
  }
  EXPECT_NEAR(in10, 200, 60);
  EXPECT_NEAR(in50, 1000, 100);
}

TEST(RolloutHaltTest, BothLimitsMustBeReached) {
  TRolloutState state;
  const struct {
    std::int64_t failures, attempts;
    bool halts;
  } cases[] = {{2, 2, false},  {3, 3, true},    {3, 60, true},
               {3, 61, false}, {10, 200, true}, {9, 200, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(HaltReasonFor(state, {0, c.failures, c.attempts}).empty(), !c.halts)
        << c.failures << " of " << c.attempts;
  }
}

}  // namespace
}  // namespace ferrolin
