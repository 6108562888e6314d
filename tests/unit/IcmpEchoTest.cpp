#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/IcmpEcho.h"

namespace ferrolin {
namespace {

bool CanOpenIcmpSocket() {
  for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
    const int fd = socket(AF_INET, type, IPPROTO_ICMP);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

TEST(IcmpEchoTest, PingHostGetsAnEchoFromLoopback) {
  if (!CanOpenIcmpSocket()) GTEST_SKIP() << "no ICMP socket allowed here";
  EXPECT_TRUE(PingHost(u"127.0.0.1"));
  EXPECT_TRUE(PingHost(u"localhost"));
  EXPECT_FALSE(PingHost(u"no.such.host.invalid"));
}

// Without any way to open an ICMP socket the answer is false, and the process goes on.
TEST(IcmpEchoTest, PingHostWithoutAnIcmpSocketIsFalseNotAnExit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_NOFILE, &none);  // no new descriptor, so no socket at all
    _exit(PingHost(u"127.0.0.1") ? 1 : 42);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
}  // namespace ferrolin
