// Notices pushed by `ferrolin-node push` reaching TMsgReceiver events through a real connection.
#include <gtest/gtest.h>

#include "middleware/session/MsgReceiver.h"
#include "middleware/session/UserConnection.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

using namespace std::chrono_literals;

struct TSeen {
  std::string event, from;
  std::u16string title, titleUrl, nr, nrUrl;
};

// One client as the main window holds it: signed in (notices are for signed-in clients), connection
// tagged with a computer code, active receiver.
struct TClient {
  // `login`: sign in; otherwise only tag the connection, as the desktop client does.
  TClient(const TNodeProcess& node, const std::string& code, bool login) {
    PointAtNode(connection, node);
    receiver.SetUserConnection(&connection);
    auto record = [this](const char* name) {
      return [this, name](TKvParcel& p, const std::string& from) {
        seen.push_back({name, from, p.GetWideStringGoods("title"),
                        p.GetWideStringGoods("title_url"), p.GetWideStringGoods("nr"),
                        p.GetWideStringGoods("nr_url")});
      };
    };
    receiver.OnAllConnectionsMessage = record("AllConnections");
    receiver.OnStrPropConnectionsMessage = record("StrProp");
    ok = connection.Connect() && (!login || connection.Login()) &&
         connection.ClearConnectionStrProp() && connection.SetConnectionStrProp(code);
    receiver.SetActive(true);
  }

  TUserConnection connection;
  TMsgReceiver receiver;
  std::vector<TSeen> seen;
  bool ok = false;
};

bool WaitForNotices(std::initializer_list<TClient*> clients, std::size_t count) {
  return MessageLoop::Current()->WaitFor(10s, [&] {
    for (TClient* c : clients) {
      if (c->seen.size() < count) return false;
    }
    return true;
  });
}

TEST(PushedNoticeTest, NoticesReachTheReceiversEventsWithTheirBody) {
  TNodeProcess node;
  ASSERT_TRUE(node.Start());
  TClient a(node, "PC-A", true), b(node, "PC-B", false);
  ASSERT_TRUE(a.ok && b.ok);

  std::string out;
  ASSERT_EQ(node.Push({"--title", "海运价格上调", "--title-url", "http://portal/t", "--nr",
                       "自下周起生效", "--nr-url", "http://portal/n"},
                      &out),
            0)
      << out;
  ASSERT_TRUE(WaitForNotices({&a, &b}, 1));
  for (TClient* c : {&a, &b}) {
    const TSeen& s = c->seen[0];
    EXPECT_EQ(s.event, "AllConnections");
    EXPECT_EQ(s.from, "operator@china");
    EXPECT_EQ(s.title, u"海运价格上调");
    EXPECT_EQ(s.titleUrl, u"http://portal/t");
    EXPECT_EQ(s.nr, u"自下周起生效");
    EXPECT_EQ(s.nrUrl, u"http://portal/n");
  }

  ASSERT_EQ(node.Push({"--to", "PC-B", "--title", "only B", "--title-url", "u", "--nr", "n",
                       "--nr-url", "v"},
                      &out),
            0)
      << out;
  ASSERT_TRUE(WaitForNotices({&b}, 2));
  EXPECT_EQ(b.seen[1].event, "StrProp");
  EXPECT_EQ(b.seen[1].title, u"only B");

  // Notices to one connection arrive in order: had B's reached A, it would come before this one.
  ASSERT_EQ(node.Push({"--to", "PC-A", "--title", "only A", "--title-url", "u", "--nr", "n",
                       "--nr-url", "v"},
                      &out),
            0)
      << out;
  ASSERT_TRUE(WaitForNotices({&a}, 2));
  EXPECT_EQ(a.seen[1].title, u"only A");
}

}  // namespace
}  // namespace ferrolin::testing
