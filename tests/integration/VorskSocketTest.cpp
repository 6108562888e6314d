// The client socket component over loopback: notifications on the opening thread's loop, the
// abortive close, and the error paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "middleware/session/VorskSocket.h"
#include "tests/integration/LoopbackListener.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

// Records handler names in order and the thread of the last noted event; handle_at_disconnect
// starts at -2, so it can be told apart from the -1 of a closed handle.
struct TRecorder {
  std::vector<std::string> events;
  std::thread::id thread;
  int handle_at_disconnect = -2;

  TSocketEvents Events() {
    TSocketEvents e;
    // Builds one handler per event name, each recording that name and the calling thread.
    auto note = [this](const char* name) {
      return [this, name](TBCustomSocket&, TBCustomWinSocket&) {
        events.push_back(name);
        thread = std::this_thread::get_id();
      };
    };
    e.OnLookup = note("lookup");
    e.OnConnecting = note("connecting");
    e.OnConnect = note("connect");
    e.OnRead = note("read");
    e.OnDisconnect = [this](TBCustomSocket&, TBCustomWinSocket& s) {
      events.push_back("disconnect");
      handle_at_disconnect = s.Handle();
    };
    // Records the event kind and code, then zeroes the code; a zero code makes the component go on
    // without throwing.
    e.OnError = [this](TBCustomSocket&, TBCustomWinSocket&, TErrorEvent event, int& code) {
      events.push_back("error " + std::to_string(event) + " " + std::to_string(code));
      code = 0;
    };
    return e;
  }
};

TEST(VorskSocketTest, ConnectsOnTheOpeningThreadAndClosesAbortively) {
  TLoopbackListener listener;
  TBClientSocket client;
  TRecorder recorder;
  client.SetEvents(recorder.Events());
  client.SetHost("localhost");  // resolved asynchronously
  client.SetPort(listener.Port());
  // With a host name the lookup runs asynchronously, so Active() turns true only once the loop
  // delivers the connect.
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  auto loop = MessageLoop::Current();
  ASSERT_TRUE(loop->WaitFor(3s, [&] { return client.Active(); }));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"lookup", "connecting", "connect"}));
  // Every notification came on the thread that opened the socket.
  EXPECT_EQ(recorder.thread, std::this_thread::get_id());
  EXPECT_EQ(client.Socket().LocalAddress(), "127.0.0.1");
  // Changing the port while open throws, but the same host name in other letter case is taken as
  // no change.
  EXPECT_THROW(client.SetPort(1), ESocketError);
  EXPECT_NO_THROW(client.SetHost("LOCALHOST"));  // the same text, other letter case

  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  ASSERT_TRUE(loop->WaitFor(3s, [&] { return recorder.events.back() == "read"; }));
  ASSERT_EQ(client.Socket().AvailableBytes(), 5);
  char buffer[8];
  EXPECT_EQ(client.Socket().ReceiveData(buffer, 8), 5);
  EXPECT_EQ(client.Socket().SendData("ok", 2), 2);

  // Closing raises disconnect while the handle is still valid, then drops it.
  client.SetActive(false);
  EXPECT_EQ(recorder.events.back(), "disconnect");
  EXPECT_GE(recorder.handle_at_disconnect, 0);  // raised before the handle went
  EXPECT_FALSE(client.Active());
  // Sending on the closed socket returns -2.
  EXPECT_EQ(client.Socket().SendData("x", 1), -2);
  EXPECT_EQ(client.Socket().AvailableBytes(), 0);
  // The peer still reads the "ok" sent earlier, then gets ECONNRESET rather than the 0 of an
  // orderly close, so the close was abortive.
  EXPECT_EQ(recv(peer, buffer, 2, 0), 2);
  EXPECT_EQ(recv(peer, buffer, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(peer);
}

TEST(VorskSocketTest, PeerClosingClosesTheSocket) {
  TLoopbackListener listener;
  TBClientSocket client;
  TRecorder recorder;
  client.SetEvents(recorder.Events());
  client.SetAddress("127.0.0.1");
  client.SetPort(listener.Port());
  client.SetActive(true);
  auto loop = MessageLoop::Current();
  ASSERT_TRUE(loop->WaitFor(3s, [&] { return client.Active(); }));
  close(listener.Accept());
  ASSERT_TRUE(loop->WaitFor(3s, [&] { return !client.Active(); }));
  EXPECT_EQ(recorder.events.back(), "disconnect");
  // A close by the peer clears the handle to -1 after raising disconnect.
  EXPECT_EQ(client.Socket().Handle(), -1);
}

TEST(VorskSocketTest, RefusedConnectRaisesTheErrorEvent) {
  int port;
  {
    TLoopbackListener gone;
    port = gone.Port();
  }
  TBClientSocket client;
  TRecorder recorder;
  client.SetEvents(recorder.Events());
  client.SetAddress("127.0.0.1");
  client.SetPort(port);
  client.SetActive(true);
  const std::string expected =
      "error " + std::to_string(eeConnect) + " " + std::to_string(ECONNREFUSED);
  ASSERT_TRUE(MessageLoop::Current()->WaitFor(
      3s, [&] { return !recorder.events.empty() && recorder.events.back() == expected; }));
  EXPECT_FALSE(client.Active());
}

TEST(VorskSocketTest, OpeningWithoutAnAddressFails) {
  TBClientSocket client;
  TRecorder recorder;
  client.SetEvents(recorder.Events());
  client.SetActive(true);  // the handler clears the code: no exception
  // The error is the second event recorded, with code 1110; because the handler zeroed it,
  // SetActive did not throw.
  EXPECT_EQ(recorder.events.at(1), "error " + std::to_string(eeLookup) + " 1110");

  TBClientSocket strict;
  EXPECT_THROW(
      {
        try {
          // Without an error handler the same failure throws ESocketError with this message.
          strict.SetActive(true);
        } catch (const ESocketError& e) {
          EXPECT_STREQ(e.what(), "No address specified");
          throw;
        }
      },
      ESocketError);
  EXPECT_EQ(SocketErrorMessage(ECONNRESET, "send"),
            "Windows socket error: Connection reset by peer (104), on API 'send'");
}

}  // namespace
}  // namespace ferrolin
