#include <gtest/gtest.h>

#include "node/SignInThrottle.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using TClock = TSignInThrottle::TClock;

TEST(SignInThrottleTest, FailuresPastTheFreeOnesMakeTheAddressWaitLongerEachTime) {
  TSignInThrottle throttle;
  const TClock::time_point t0{};
  for (int i = 0; i < TSignInThrottle::kFreeFailures - 1; ++i) throttle.Failed("10.0.0.1", t0);
  EXPECT_TRUE(throttle.Admits("10.0.0.1", t0));

  const struct {
    std::chrono::seconds wait;  // after this failure
  } steps[] = {{2s}, {4s}, {8s}, {16s}};
  TClock::time_point now = t0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.wait.count());
    throttle.Failed("10.0.0.1", now);
    EXPECT_FALSE(throttle.Admits("10.0.0.1", now + step.wait - 1ms));
    EXPECT_TRUE(throttle.Admits("10.0.0.1", now + step.wait));
    EXPECT_TRUE(throttle.Admits("10.0.0.2", now));  // other addresses are not affected
    now += step.wait;
  }
  for (int i = 0; i < 40; ++i) throttle.Failed("10.0.0.1", now);
  EXPECT_TRUE(throttle.Admits("10.0.0.1", now + TSignInThrottle::kMaxWait));

  // A success forgets the address; pruning forgets addresses long quiet.
  throttle.Succeeded("10.0.0.1");
  EXPECT_TRUE(throttle.Admits("10.0.0.1", now));
  for (int i = 0; i < 10; ++i) throttle.Failed("10.0.0.3", now);
  throttle.Prune(now + 1h);
  EXPECT_TRUE(throttle.Admits("10.0.0.3", now + 1h));
  throttle.Failed("10.0.0.3", now + 1h);
  EXPECT_TRUE(throttle.Admits("10.0.0.3", now + 1h));  // counting starts afresh
}

TEST(SignInThrottleTest, PeerAddressLosesItsPort) {
  EXPECT_EQ(AddressOfPeer("127.0.0.1:5881"), "127.0.0.1");
  EXPECT_EQ(AddressOfPeer("10.1.2.3"), "10.1.2.3");
}

}  // namespace
}  // namespace ferrolin
