// The socket pool over loopback: the reuse delay, the reaper, the connect time-out, discarding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "middleware/session/SocketPool.h"
#include "tests/ManualClock.h"
#include "tests/integration/LoopbackListener.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;
using testing::TManualClock;

// True once the pool's side of an accepted connection was closed abortively (the peer sees a
// reset); waits for that, since the reaper does it on its own thread.
bool ResetByPool(int peer) {
  pollfd ready{peer, POLLIN, 0};
  if (poll(&ready, 1, 10000) != 1) return false;
  char byte;
  return recv(peer, &byte, 1, 0) == -1 && errno == ECONNRESET;
}

TEST(SocketPoolTest, ReleasedSocketIsReusedOnlyAfterTwoSeconds) {
  const auto clock = std::make_shared<TManualClock>();
  TSocketPool pool(clock);
  TLoopbackListener listener;
  const int first = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
  ASSERT_GE(first, 0);
  pool.ReleaseSocket(first);
  clock->Advance(2000ms);
  const int second = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
  ASSERT_GE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool.Entries().size(), 2u);
  pool.ReleaseSocket(second);

  clock->Advance(1ms);
  EXPECT_EQ(pool.AllocateSocket("127.0.0.1", listener.Port(), 8), first);
  EXPECT_EQ(pool.Entries().size(), 2u);
}

TEST(SocketPoolTest, ReaperClosesIdleSocketsButNeverOnesInUse) {
  const auto clock = std::make_shared<TManualClock>();
  TSocketPool pool(clock);
  pool.SetIdleTimeout(1s);
  pool.SetReapInterval(10ms);
  TLoopbackListener listener;
  const int idle = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
  const int idle_peer = listener.Accept();
  const int busy = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
  const int busy_peer = listener.Accept();
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  pool.ReleaseSocket(idle);
  // The reaper waits for its next pass before the clock moves past it.
  ASSERT_TRUE(clock->AwaitSleeper(clock->Now() + 10ms));
  clock->Advance(2s);
  ASSERT_TRUE(ResetByPool(idle_peer));
  auto entries = pool.Entries();
  ASSERT_EQ(entries.size(), 2u);  // the first entry stays: it is not last
  EXPECT_FALSE(entries[0].IsConnected);
  EXPECT_TRUE(entries[1].InUse && entries[1].IsConnected);

  pool.ReleaseSocket(busy);
  ASSERT_TRUE(clock->AwaitSleeper(clock->Now() + 10ms));
  clock->Advance(2s);
  ASSERT_TRUE(ResetByPool(busy_peer));
  EXPECT_TRUE(pool.Entries().empty());
  close(idle_peer);
  close(busy_peer);
}

TEST(SocketPoolTest, UnfinishedConnectGivesNoSocket) {
  TSocketPool pool;
  pool.SetConnectTimeout(300ms);
  TLoopbackListener listener(0);
  // Fill the listener's queue so that further connects hang in SYN_SENT.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_LT(fillers.size(), 4u) << "the listener's queue never filled";
  auto entries = pool.Entries();
  EXPECT_FALSE(entries.back().InUse);
  EXPECT_FALSE(entries.back().IsConnected);
  EXPECT_EQ(entries.back().Handle, -1);
}

TEST(SocketPoolTest, DiscardedSocketIsResetAndAClosedOneIsNotHandedOut) {
  const auto clock = std::make_shared<TManualClock>();
  TSocketPool pool(clock);
  TLoopbackListener listener;
  const int handle = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
  ASSERT_GE(handle, 0);
  const int peer = listener.Accept();
  pool.DiscardSocket(handle);
  char byte;
  EXPECT_EQ(recv(peer, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(peer);
  EXPECT_FALSE(pool.Entries().at(0).IsConnected);

  // A pooled connection whose peer went away meanwhile is replaced, not handed out.
  const int pooled = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
  close(listener.Accept());
  pool.ReleaseSocket(pooled);
  clock->Advance(2001ms);
  const int fresh = pool.AllocateSocket("127.0.0.1", listener.Port(), 8);
  ASSERT_GE(fresh, 0);
  const int fresh_peer = listener.Accept();
  EXPECT_GE(fresh_peer, 0);  // a new connection reached the listener
  close(fresh_peer);
}

}  // namespace
}  // namespace ferrolin
