#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "middleware/formats/KvCommon.h"
#include "platform/MessageLoop.h"

namespace ferrolin {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

TEST(KvCommonTest, TrimTextRemovesControlsAndSpacesAtBothEndsOnly) {
  EXPECT_EQ(TrimText("\tabc\r "), "abc");
  EXPECT_EQ(TrimText("   "), "");
  EXPECT_EQ(TrimText("\0a b\x01"s), "a b");
  EXPECT_EQ(TrimText("\xA0x\xA0"), "\xA0x\xA0");  // high bytes are not blanks
}

TEST(KvCommonTest, DecodeKeyedHexWorkedExamples) {
  struct Case {
    const char* data;
    const char* key;
    std::string expected;
  };
  const Case cases[] = {
      {"", "1", ""},
      {"104120", "1", "\x60\xCF"},         // above the seed, then wrapping below it
      {"1021", "1", "\xFF"},               // equal to the seed gives 255
      {"10412", "1", "\x60"},              // a fifth character is ignored
      {"104", "1", "\x25"},                // a third character alone is read
      {"00414241", "AB", "\xFF\xBE\xBD"},  // the key repeats
      {"0a4B", "1", "\x70"},               // either letter case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeKeyedHex(c.data, c.key), c.expected) << c.data;
  }
}

TEST(KvCommonTest, DecodeKeyedHexRaisesTheConversionError) {
  for (const char* data : {"1", "10", "1041zz", "g041", "10 4"}) {
    EXPECT_THROW(DecodeKeyedHex(data, "1"), EConvertError) << data;
  }
}

TEST(KvCommonTest, IsIPv4TextFollowsTheSettingsRules) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.10", true}, {"0.0.0.0", false},  {"1.2.3.256", true},
      {"1.2.256.4", false},   {"1..2.3", false},   {"1.2.3.4.", false},
      {"1.2.3", false},       {"1234.5.6", false}, {"12.34.5", true},
      {".1.2.3.4", false},    {"1.2.3.4a", false}, {"255.255.255.255", true},
      {"1.2.3.4567", false},  {"1.2.3.4 ", false}, {"255.255.255.2555", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(IsIPv4Text(text), expected) << text;
  }
}

TEST(KvCommonTest, ResolveHostAddressGivesDottedText) {
  std::string address;
  ASSERT_TRUE(ResolveHostAddress("localhost", address));
  EXPECT_EQ(address, "127.0.0.1");
  ASSERT_TRUE(ResolveHostAddress("10.1.2.3", address));
  EXPECT_EQ(address, "10.1.2.3");
  EXPECT_FALSE(ResolveHostAddress("no.such.host.invalid", address));
  EXPECT_FALSE(ResolveHostAddress("", address));
}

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

TEST(KvCommonTest, PingHostGetsAnEchoFromLoopback) {
  if (!CanOpenIcmpSocket()) GTEST_SKIP() << "no ICMP socket allowed here";
  EXPECT_TRUE(PingHost(u"127.0.0.1"));
  EXPECT_TRUE(PingHost(u"localhost"));
  EXPECT_FALSE(PingHost(u"no.such.host.invalid"));
}

// Without any way to open an ICMP socket the answer is false, and the process goes on.
TEST(KvCommonTest, PingHostWithoutAnIcmpSocketIsFalseNotAnExit) {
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

TEST(KvCommonTest, WaitMillisecondsKeepsTheLoopTurning) {
  auto loop = MessageLoop::Current();
  bool ran = false;
  loop->Post([&] { ran = true; });
  WaitMilliseconds(0);
  EXPECT_TRUE(ran);

  bool late = false;
  std::thread poster([loop, &late] {
    std::this_thread::sleep_for(10ms);
    loop->Post([&late] { late = true; });
  });
  const auto start = std::chrono::steady_clock::now();
  WaitMilliseconds(60);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_TRUE(late);
  poster.join();
}

TEST(KvCommonTest, SystemErrorTextDescribesErrno) {
  errno = ENOENT;
  EXPECT_EQ(SystemErrorText(), u"No such file or directory");
}

}  // namespace
}  // namespace ferrolin
