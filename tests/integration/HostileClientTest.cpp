// ferrolin-node against hostile clients that hold nothing but the credentials every desktop client
// carries: each attack gets a clear refusal, the node's peak memory stays bounded, nothing stored
// is lost, and a normal client is still served afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "middleware/formats/PackStream.h"
#include "middleware/protocol/WireIds.h"
#include "platform/CodePage.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

namespace fs = std::filesystem;

// Growth of the node's peak memory that an attack may cause; every attack below would cost many
// times this if its input were taken up unbounded.
constexpr std::int64_t kMemoryBoundKiB = 24 * 1024;

void ExpectPeakGrowthBelow(std::int64_t growthKiB, std::int64_t boundKiB) {
  if (kMemoryIsMeaningful) {
    EXPECT_LT(growthKiB, boundKiB);
  }
}

void ClientTaskHeader(TKvParcel& p, TTaskId taskId) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", "Task_Request");
  p.PutEncryptedGoods("RequestUserId", "admin@Abs_Root_Node");
  p.PutEncryptedGoods("_Admin_Id", "admin");
  p.PutEncryptedGoods("_Admin_Password", kAdminPassword);
  p.PutIntegerGoods("TaskId", ToWire(taskId));
}

void SessionTaskHeader(TKvParcel& p, TTaskId taskId, std::int64_t sessionId) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", "Task_Request");
  p.PutEncryptedGoods("RequestUserId", "admin@china");
  p.PutInt64Goods("SessionId", sessionId);
  p.PutIntegerGoods("TaskId", ToWire(taskId));
}

// Sends `bytes` to the loopback `port` and returns all that comes back until the node closes (or
// five seconds pass).
std::string RawHttp(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return reply;
}

void MessageRequest(TKvParcel& p, TRequestId requestId) {
  p.SetCipherKey(kTransferKey);
  p.PutEncryptedGoods("SystemFlag", "Message_Request");
  p.PutIntegerGoods("RequestId", ToWire(requestId));
}

class HostileClientTest : public ::testing::Test {
 protected:
  // Sanitizer builds of the node report into its log; a report fails the test.
  void TearDown() override {
    if (node.Running()) ExpectServesANormalClient();
    node.Stop();
    EXPECT_EQ(node.SanitizerReport(), "");
  }

  void StartNode(const std::string& conf = "") {
    if (!conf.empty()) std::ofstream(fs::path(node.DataDir) / "ferrolin-node.conf") << conf;
    ASSERT_TRUE(node.Start()) << "ferrolin-node did not come up";
  }

  void Task(TKvParcel& request, TKvParcel& answer) {
    TRawPeer peer(kTaskChannelLimits);
    ASSERT_TRUE(peer.Connect(node.TaskPort));
    ASSERT_TRUE(peer.SendParcel(request));
    ASSERT_TRUE(peer.Receive(answer, kTransferKey, std::chrono::seconds(30)));
  }

  void Sql(TTaskId taskId, const std::string& sql, TKvParcel& answer) {
    TKvParcel request;
    ClientTaskHeader(request, taskId);
    request.PutEncryptedGoods("DatabaseId", "ferrolin");
    request.PutWideStringGoods(taskId == TTaskId::ExecuteSQL ? "SQLCommand" : "SqlCommand",
                               Utf8ToWide(sql));
    Task(request, answer);
  }

  std::int64_t Attach(TRawPeer& peer) {
    EXPECT_TRUE(peer.Connect(node.MessagePort));
    TKvParcel notice;
    EXPECT_TRUE(peer.Receive(notice, kTransferKey));
    return notice.GetInt64Goods("ConnectionId");
  }

  // Signs in with the client's credentials; returns the session id (0 when refused).
  std::int64_t SignIn(TRawPeer& peer, const std::string& password = kAdminPassword,
                      std::string* reason = nullptr) {
    TKvParcel login, answer;
    MessageRequest(login, TRequestId::Login);
    login.PutEncryptedGoods("UserId", "admin");
    login.PutEncryptedGoods("UserPassword", password);
    login.PutEncryptedGoods("NodeId", "china");
    EXPECT_TRUE(peer.SendParcel(login));
    EXPECT_TRUE(peer.Receive(answer, kTransferKey));
    if (reason) *reason = answer.GetDecryptedGoods("FailReason");
    return answer.GetBooleanGoods("ProcessResult") ? answer.GetInt64Goods("SessionId") : 0;
  }

  // Runs `attack` and returns how far it raised the node's peak memory, in KiB.
  template <typename Attack>
  std::int64_t PeakGrowth(const char* name, Attack attack) {
    node.ResetPeakMemory();
    const std::int64_t before = node.PeakMemoryKiB();
    attack();
    const std::int64_t growth = node.PeakMemoryKiB() - before;
    std::cout << "[ peak ] " << name << ": +" << growth / 1024 << " MiB\n";
    return growth;
  }

  void ExpectServesANormalClient() {
    SCOPED_TRACE("a normal client afterwards");
    TRawPeer peer;
    Attach(peer);
    EXPECT_NE(SignIn(peer), 0);
    TKvParcel answer;
    Sql(TTaskId::QueryDataset, "select * from Table_installation where computer_code='normal'",
        answer);
    EXPECT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
  }

  TNodeProcess node;
};

// An unpacked size far beyond any plug-in request, sent compressed.
std::string Bomb(const std::string& mode) {
  TMemoryStream zeros(std::string(96u << 20, '\0')), packed;
  EXPECT_TRUE(PackStream(mode, zeros, packed));
  return packed.Bytes();
}

TEST_F(HostileClientTest, PluginRequestsThatUnpackBeyondTheCapAreRefused) {
  for (const std::string mode : {"GZIP", "LZO"}) {
    SCOPED_TRACE(mode);
    if (node.Running()) {
      ExpectServesANormalClient();
      node.Stop();
    }
    StartNode("compress_mode = " + mode + "\n");
    TKvParcel request, answer;
    ClientTaskHeader(request, TTaskId::PluginCall);
    request.PutEncryptedGoods("PluginId", "RemoteIniFile");
    request.PutEncryptedGoods("PluginPassword", "");
    request.PutBinaryGoods("InParcelStream", Bomb(mode));
    const std::int64_t growth =
        PeakGrowth((mode + " bomb").c_str(), [&] { Task(request, answer); });
    EXPECT_FALSE(answer.GetBooleanGoods("ProcessResult"));
    EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), "0905302");
    ExpectPeakGrowthBelow(growth, kMemoryBoundKiB);
  }
}

TEST_F(HostileClientTest, UnfinishedPacketsCannotPinMemory) {
  StartNode("packet_deadline = 1\n");
  const std::string payload = std::string(4u << 20, 'x');
  for (const int port : {node.MessagePort, node.TaskPort}) {
    SCOPED_TRACE(port);
    std::vector<std::unique_ptr<TRawPeer>> peers;
    const std::int64_t growth = PeakGrowth("16 unfinished 32 MiB packets", [&] {
      for (int i = 0; i < 16; ++i) {
        auto& peer = *peers.emplace_back(std::make_unique<TRawPeer>(kTaskChannelLimits));
        ASSERT_TRUE(peer.Connect(port));
        peer.SendBytes("33554000\r" + payload);
      }
      for (auto& peer : peers) {
        // The task port says why before it lets go; the message port has no answer to give.
        if (port == node.TaskPort) {
          TKvParcel answer;
          ASSERT_TRUE(peer->Receive(answer, kTransferKey));
          EXPECT_FALSE(answer.GetBooleanGoods("ProcessResult"));
          EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), "0900001");
        }
        EXPECT_TRUE(peer->ClosedByPeer());
      }
    });
    ExpectPeakGrowthBelow(growth, kMemoryBoundKiB);
  }
  // A packet trickled in byte by byte is dropped at its deadline.
  TRawPeer trickle;
  Attach(trickle);
  ASSERT_TRUE(trickle.SendBytes("200\r"));
  ASSERT_TRUE(trickle.SendBytes("x"));
  EXPECT_TRUE(trickle.ClosedByPeer(std::chrono::seconds(10)));
}

TEST_F(HostileClientTest, LargeRequestsOnTheMessagePortAreRefusedUnread) {
  StartNode();
  TRawPeer peer;
  Attach(peer);
  TKvParcel login;
  MessageRequest(login, TRequestId::Login);
  login.PutEncryptedGoods("UserId", std::string(8u << 20, 'a'));
  login.PutEncryptedGoods("UserPassword", kAdminPassword);
  peer.SendParcel(login);  // the node may close before all of it is sent
  EXPECT_TRUE(peer.ClosedByPeer());
}

TEST_F(HostileClientTest, PushNeedsTheOperatorAndReachesSignedInConnectionsOnly) {
  StartNode();
  struct stat st {};
  ASSERT_EQ(stat((fs::path(node.DataDir) / "ferrolin-node.operator").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  TKvParcel request, answer;
  ClientTaskHeader(request, TTaskId::PushNotice);
  request.PutWideStringGoods("title", u"forged");
  Task(request, answer);
  EXPECT_FALSE(answer.GetBooleanGoods("ProcessResult"));
  EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), "0900002");

  TRawPeer signedIn, anonymous;
  Attach(signedIn);
  Attach(anonymous);
  ASSERT_NE(SignIn(signedIn), 0);
  std::string out;
  ASSERT_EQ(node.Push({"--title", "t", "--title-url", "u", "--nr", "n", "--nr-url", "v"}, &out), 0)
      << out;
  EXPECT_NE(out.find("to 1 connection"), std::string::npos) << out;
  TKvParcel notice;
  EXPECT_TRUE(signedIn.Receive(notice, kTransferKey));
  EXPECT_EQ(notice.GetWideStringGoods("title"), u"t");
  EXPECT_FALSE(anonymous.Receive(notice, kTransferKey, std::chrono::milliseconds(300)));
}

TEST_F(HostileClientTest, OnePushIsBufferedOnceAndSlowReadersAreDropped) {
  StartNode();
  std::vector<std::unique_ptr<TRawPeer>> idle;
  for (int i = 0; i < 12; ++i) {
    auto& peer = *idle.emplace_back(std::make_unique<TRawPeer>());
    Attach(peer);
    ASSERT_NE(SignIn(peer), 0);
  }
  const std::string text(120000, 'p');
  const std::int64_t growth = PeakGrowth("12 idle readers, 10 pushes of 1 MB", [&] {
    for (int i = 0; i < 10; ++i) {
      std::string out;
      ASSERT_EQ(
          node.Push({"--title", text, "--title-url", text, "--nr", text, "--nr-url", text}, &out),
          0)
          << out;
    }
  });
  ExpectPeakGrowthBelow(growth, kMemoryBoundKiB);
  for (auto& peer : idle) EXPECT_TRUE(peer->ClosedByPeer());
}

TEST_F(HostileClientTest, SessionsAreUnguessableAndBoundToTheirConnection) {
  StartNode();
  TRawPeer a, b;
  const std::int64_t idA = Attach(a);
  const std::int64_t idB = Attach(b);
  const std::int64_t sessionA = SignIn(a);
  const std::int64_t sessionB = SignIn(b);
  ASSERT_NE(sessionA, 0);
  ASSERT_NE(sessionB, 0);
  EXPECT_GT(std::llabs(sessionB - sessionA), 1 << 20);

  const struct {
    const char* what;
    std::int64_t session;
    std::int64_t connection;
    bool ok;
  } cases[] = {
      {"own session, own connection", sessionA, idA, true},
      {"own session, another connection", sessionA, idB, false},
      {"a neighbour of the session", sessionA + 1, idA, false},
      {"no session", 0, idA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TKvParcel request, answer;
    SessionTaskHeader(request, TTaskId::SetConnectionStrProp, c.session);
    request.PutInt64Goods("ConnectionId", c.connection);
    request.PutStringGoods("StrProp", "PC-1");
    Task(request, answer);
    EXPECT_EQ(answer.GetBooleanGoods("ProcessResult"), c.ok);
  }
  // The session ends with its connection (once the node has seen the close).
  a.Close();
  bool refused = false;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    TKvParcel request, answer;
    SessionTaskHeader(request, TTaskId::ClearConnectionStrProp, sessionA);
    request.PutInt64Goods("ConnectionId", idA);
    Task(request, answer);
    refused = !answer.GetBooleanGoods("ProcessResult");
  }
  EXPECT_TRUE(refused);
}

TEST_F(HostileClientTest, FailedSignInsAreSlowedPerAddress) {
  StartNode();
  TRawPeer peer;
  Attach(peer);
  std::string reason;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(SignIn(peer, "wrong", &reason), 0);
  // Past a few failures the address waits before any password is checked again, on either port.
  EXPECT_EQ(SignIn(peer, kAdminPassword, &reason), 0);
  EXPECT_NE(reason.find("later"), std::string::npos) << reason;
  TKvParcel throttled;
  Sql(TTaskId::QueryDataset, "select 1", throttled);
  EXPECT_EQ(throttled.GetDecryptedGoods("ErrorCode"), "0900006");

  // Another address is served as before.
  TRawPeer other;
  ASSERT_TRUE(other.Connect(node.MessagePort, "127.0.0.2"));
  TKvParcel notice;
  ASSERT_TRUE(other.Receive(notice, kTransferKey));
  EXPECT_NE(SignIn(other), 0);
  node.Stop();  // this address would wait for its next sign-in
}

TEST_F(HostileClientTest, FileAreaServesRegularFilesBeneathItOnly) {
  const fs::path files = fs::path(node.DataDir) / "files";
  fs::create_directories(files / "upgradefiles");
  std::ofstream(fs::path(node.DataDir) / "secret.txt") << "not served";
  fs::create_symlink(fs::path(node.DataDir) / "secret.txt", files / "link.txt");
  fs::create_directory_symlink(fs::path(node.DataDir), files / "up");
  ASSERT_EQ(mkfifo((files / "pipe").c_str(), 0600), 0);
  std::ofstream(files / "big.bin", std::ios::binary) << std::string(4u << 20, 'b');
  StartNode();

  const struct {
    std::u16string name;
    int blockSize;
    const char* code;
  } cases[] = {
      {u"link.txt", 10, "0903302"},        // a link, even one made after the check
      {u"up\\secret.txt", 10, "0903302"},  // a linked folder
      {u"pipe", 10, "0903302"},            // no reader may block on a FIFO
      {u"upgradefiles", 10, "0903302"},    // a folder
      {u"big.bin", (4 << 20) + 1, "0903501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    for (const TTaskId taskId : {TTaskId::FileSize, TTaskId::FileBlock}) {
      TKvParcel request, answer;
      ClientTaskHeader(request, taskId);
      request.PutWideStringGoods("FileName", c.name);
      request.PutInt64Goods("BlockOffset", 0);
      request.PutIntegerGoods("BlockSize", c.blockSize);
      Task(request, answer);
      if (taskId == TTaskId::FileSize && std::string(c.code) == "0903501") continue;
      EXPECT_FALSE(answer.GetBooleanGoods("ProcessResult"));
      EXPECT_EQ(answer.GetDecryptedGoods("ErrorCode"), c.code);
    }
  }
  // The largest block the node accepts is delivered, compressed or not.
  for (const bool compressed : {false, true}) {
    TKvParcel request, answer;
    ClientTaskHeader(request, TTaskId::FileBlock);
    request.PutWideStringGoods("FileName", u"big.bin");
    request.PutInt64Goods("BlockOffset", 0);
    request.PutIntegerGoods("BlockSize", 4 << 20);
    request.PutBooleanGoods("IsCompressed", compressed);
    Task(request, answer);
    EXPECT_TRUE(answer.GetBooleanGoods("ProcessResult")) << answer.GetDecryptedGoods("ErrorText");
  }
}

// The metrics port keeps the other ports' caps: a bounded request head, the packet deadline for a
// trickled request and a bound on connections at once; what is not a request gets a 400.
TEST_F(HostileClientTest, MetricsPortRefusesGarbageLongHeadsTricklesAndFloods) {
  const int metricsPort = FreePort();
  StartNode("packet_deadline = 1\nmetrics = " + std::to_string(metricsPort) + "\n");
  const std::int64_t growth = PeakGrowth("metrics port", [&] {
    EXPECT_TRUE(
        RawHttp(metricsPort, "\x16\x03\x01\x02garbage\r\n\r\n").starts_with("HTTP/1.1 400 "));
    EXPECT_TRUE(RawHttp(metricsPort, "GET /metrics HTTP/1.1\r\nX: " + std::string(8 << 20, 'a'))
                    .starts_with("HTTP/1.1 431 "));
    TRawPeer trickle;
    ASSERT_TRUE(trickle.Connect(metricsPort));
    ASSERT_TRUE(trickle.SendBytes("GET /metr"));
    EXPECT_TRUE(trickle.ClosedByPeer());

    // Past the cap, connections are closed as they come; the held ones end at the deadline.
    std::vector<std::unique_ptr<TRawPeer>> flood;
    for (int i = 0; i < 400; ++i) {
      flood.push_back(std::make_unique<TRawPeer>());
      ASSERT_TRUE(flood.back()->Connect(metricsPort));
      ASSERT_TRUE(flood.back()->SendBytes("G"));
    }
    for (const auto& peer : flood) EXPECT_TRUE(peer->ClosedByPeer());
  });
  ExpectPeakGrowthBelow(growth, kMemoryBoundKiB);
  const std::string scrape = RawHttp(metricsPort, "GET /metrics HTTP/1.1\r\n\r\n");
  const std::string caps = "ferrolin_node_refusals_total{reason=\"caps\"} ";
  const std::size_t at = scrape.find(caps);
  ASSERT_NE(at, std::string::npos) << scrape;
  EXPECT_GE(std::stoi(scrape.substr(at + caps.size())), 400 - 256);
}

}  // namespace
}  // namespace ferrolin::testing
