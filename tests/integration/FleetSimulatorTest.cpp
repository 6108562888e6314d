// The fleet simulator's clients against one real node: they sign in as the desktop client does
// (their statements pass the node's list of the client's statements and leave the client's rows),
// take a push, and come back after the node restarts without recording themselves again.
#include <gtest/gtest.h>

#include "bench/FleetSimulator.h"
#include "tests/integration/NodeProcess.h"

namespace ferrolin::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 50;

std::string Count(const TNodeProcess& node, const std::string& sql) {
  const auto rows = node.QueryDatabase(sql);
  return rows.empty() ? "" : rows.front().begin()->second;
}

TEST(FleetSimulatorTest, ClientsSignInRecordAndComeBack) {
  TNodeProcess node;
  ASSERT_TRUE(node.Start());
  TFleetOptions options;
  options.RootAddressingPort = node.AddressingPort;
  options.Password = kAdminPassword;
  options.Clients = kClients;
  // Three clients behind each address, as behind a shared router.
  options.ClientsPerAddress = 3;
  options.RetryInterval = 200ms;
  options.HeartbeatInterval = 100ms;
  TFleetSimulator fleet(options);
  ASSERT_TRUE(fleet.RunUntil([&] { return fleet.Counts().Ready == kClients; }, 60s));

  TFleetCounts counts = fleet.Counts();
  EXPECT_EQ(counts.StatementsRefused + counts.TagsRefused + counts.TasksUnanswered, 0);
  EXPECT_EQ(counts.InstallationWrites, kClients);
  EXPECT_EQ(counts.LoginLogInserts, kClients);
  EXPECT_EQ(fleet.ReadyByPort(), (std::map<int, int>{{node.MessagePort, kClients}}));
  EXPECT_EQ(Count(node,
                  "select count(*) from Table_installation where computer_code like "
                  "'FLEET-%' and zxf='在线' and login_count=1"),
            std::to_string(kClients));
  EXPECT_EQ(Count(node, "select count(distinct computer_code) from Table_loginlog"),
            std::to_string(kClients));
  // Heartbeats are answered.
  ASSERT_TRUE(fleet.RunUntil([&] { return fleet.TakeHeartbeatSamples().size() > 0; }, 30s));

  fleet.ArmPush();
  ASSERT_EQ(node.Push({"--title", "t", "--nr", "n"}), 0);
  ASSERT_TRUE(fleet.RunUntil([&] { return fleet.Counts().PushesReceived == kClients; }, 30s));

  // A restart drops every channel; the clients connect and tag again, and record nothing more.
  node.Stop();
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(fleet.RunUntil(
      [&] {
        const TFleetCounts now = fleet.Counts();
        return now.Losses == kClients && now.Ready == kClients;
      },
      60s));
  counts = fleet.Counts();
  EXPECT_EQ(counts.InstallationWrites, kClients);
  EXPECT_EQ(Count(node, "select sum(login_count) from Table_installation"),
            std::to_string(kClients));

  // Every client runs a query again.
  fleet.Probe();
  ASSERT_TRUE(fleet.RunUntil([&] { return fleet.Counts().ProbesOwed == 0; }, 60s));
}

}  // namespace
}  // namespace ferrolin::testing
