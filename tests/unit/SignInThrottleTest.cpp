#include <gtest/gtest.h>

#include "node/core/SignInThrottle.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using TClock = TSignInThrottle::TClock;

TEST(SignInThrottleTest, FailuresPastTheFreeOnesMakeThePairWaitLongerEachTime) {
  TSignInThrottle throttle;
  const TClock::time_point t0{};
  for (int i = 0; i < TSignInThrottle::kFreeFailures - 1; ++i)
    throttle.Failed("admin", "10.0.0.1", false, t0);
  EXPECT_TRUE(throttle.Admits("admin", "10.0.0.1", false, t0));

  const struct {
    std::chrono::seconds wait;  // after this failure
  } steps[] = {{2s}, {4s}, {8s}, {16s}};
  TClock::time_point now = t0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.wait.count());
    throttle.Failed("admin", "10.0.0.1", false, now);
    EXPECT_FALSE(throttle.Admits("admin", "10.0.0.1", false, now + step.wait - 1ms));
    EXPECT_TRUE(throttle.Admits("admin", "10.0.0.1", false, now + step.wait));
    // Other addresses and other ids are not affected.
    EXPECT_TRUE(throttle.Admits("admin", "10.0.0.2", false, now));
    EXPECT_TRUE(throttle.Admits("operator", "10.0.0.1", true, now));
    now += step.wait;
  }
  for (int i = 0; i < 40; ++i) throttle.Failed("admin", "10.0.0.1", false, now);
  EXPECT_TRUE(throttle.Admits("admin", "10.0.0.1", false, now + TSignInThrottle::kMaxWait));

  // A success forgets the pair; pruning forgets pairs long quiet.
  throttle.Succeeded("admin", "10.0.0.1", now);
  EXPECT_TRUE(throttle.Admits("ADMIN", "10.0.0.1", false, now));
  for (int i = 0; i < 10; ++i) throttle.Failed("admin", "10.0.0.3", false, now);
  throttle.Prune(now + 1h);
  EXPECT_TRUE(throttle.Admits("admin", "10.0.0.3", false, now + 1h));
  throttle.Failed("admin", "10.0.0.3", false, now + 1h);
  EXPECT_TRUE(throttle.Admits("admin", "10.0.0.3", false, now + 1h));  // counting starts afresh
}

// Task workers read the clock before they take the throttle's lock, so one may check an attempt
// at a time a little before what another has just recorded.
TEST(SignInThrottleTest, AttemptsCheckedAtAnEarlierTimeThanARecordedOneAreNotMadeToWait) {
  TSignInThrottle throttle;
  const TClock::time_point t0 = TClock::time_point{} + 1h;
  throttle.Succeeded("admin", "10.0.0.1", t0);
  EXPECT_TRUE(throttle.Admits("admin", "10.0.0.1", false, t0 - 1ms));
  throttle.Failed("admin", "10.0.0.2", false, t0);
  EXPECT_TRUE(throttle.Admits("admin", "10.0.0.2", false, t0 - 1ms));
}

TEST(SignInThrottleTest, GuardedIdsAreCountedAcrossAddressesAndIdsButSpareTheirOwner) {
  TSignInThrottle throttle;
  const TClock::time_point t0{};
  throttle.Succeeded("operator", "10.0.0.1", t0);  // the operator's own address
  // One guess from each of many addresses, and one other id's success in between.
  for (int i = 0; i < TSignInThrottle::kFreeWideFailures + 1; ++i) {
    const std::string from = "10.1.0." + std::to_string(i);
    throttle.Failed("operator", from, true, t0);
    throttle.Succeeded("admin", from, t0);
  }
  EXPECT_FALSE(throttle.Admits("Operator", "10.2.0.1", true, t0));
  EXPECT_TRUE(throttle.Admits("operator", "10.0.0.1", true, t0));
  EXPECT_TRUE(throttle.Admits("admin", "10.2.0.1", false, t0));  // the public id is not guarded

  // Many ids guessed from one address.
  for (int i = 0; i < TSignInThrottle::kFreeWideFailures + 1; ++i) {
    throttle.Failed("nobody" + std::to_string(i), "10.3.0.1", true, t0);
  }
  EXPECT_FALSE(throttle.Admits("someone", "10.3.0.1", true, t0));
  EXPECT_TRUE(throttle.Admits("admin", "10.3.0.1", false, t0));
}

TEST(SignInThrottleTest, PeersAreGroupedByAddressAndIpv6ByItsPrefix) {
  EXPECT_EQ(AddressOfPeer("127.0.0.1:5881"), "127.0.0.1");
  const struct {
    const char* address;
    const char* group;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:aaaa::1", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:0db8:0001:0002::/64"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressGroup(c.address), c.group) << c.address;
}

}  // namespace
}  // namespace ferrolin
