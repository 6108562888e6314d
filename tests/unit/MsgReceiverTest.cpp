/*
 * Tests for TMsgReceiver, which copies each parcel handed to QueueMessage into a queue and raises
 * one event per parcel, chosen by its ResponseId, when the current MessageLoop processes pending
 * work. The fixture gives a TUserConnection the shared transfer key and points the receiver at it.
 * It also sets every event to append one text line to `log`, so each test compares that log with
 * expected lines. Helper functions build the outer parcel and can nest a serialized body in it.
 * The tests cover which parcel an event receives, workflow notices, deciphered node and group ids,
 * queue order and capacity, activation, and the range the task timeout accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "middleware/protocol/ClientDefaults.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/session/MsgReceiver.h"
#include "middleware/session/UserConnection.h"
#include "platform/InvalidValueNotice.h"

namespace ferrolin {
namespace {

using R = TResponseId;

// The connection and every parcel built here use this one key, so goods put with PutEncryptedGoods
// come back readable in the events.
constexpr const char* kKey = kClientTransferKey;
// A response id no node sends.
constexpr auto kUnknownResponse = static_cast<R>(777);

// Records every event as one line: "Event|arg|arg"; a parcel argument shows its goods "tag".
class ReceiverTest : public ::testing::Test {
 protected:
  // Each message event logs its name, the delivered parcel's "tag" and the sender. The tag shows
  // whether the handler got the outer parcel ("outer") or the nested body ("inner").
  ReceiverTest() {
    connection.SetTransferKey(kKey);
    receiver.SetUserConnection(&connection);
    // The returned handler captures only a pointer to a string literal, which lives for the whole
    // program.
    auto message = [this](const char* name) {
      return [this, name](TKvParcel& p, const std::string& from) {
        log.push_back(std::string(name) + "|" + p.GetStringGoods("tag") + "|" + from);
      };
    };
    receiver.OnOneUserMessage = message("OneUser");
    receiver.OnMultiUserMessage = message("MultiUser");
    receiver.OnAllConnectionsMessage = message("AllConnections");
    receiver.OnOneConnectionMessage = message("OneConnection");
    receiver.OnIntPropConnectionsMessage = message("IntProp");
    receiver.OnStrPropConnectionsMessage = message("StrProp");
    receiver.OnRoleIdConnectionsMessage = message("RoleId");
    receiver.OnCallbackMessage = message("Callback");
    // The action type is logged as a decimal number, so an ActionType of 0x302 whose low byte is
    // kept shows as "Workflow|2".
    receiver.OnWorkflowAction = [this](TActionType type, const std::string& flow,
                                       const std::string& task) {
      log.push_back("Workflow|" + std::to_string(type) + "|" + flow + "|" + task);
    };
    // Factories for the one- and two-string handlers that the node and group notices use.
    auto one = [this](const char* name) {
      return [this, name](const std::string& a) { log.push_back(std::string(name) + "|" + a); };
    };
    auto two = [this](const char* name) {
      return [this, name](const std::string& a, const std::string& b) {
        log.push_back(std::string(name) + "|" + a + "|" + b);
      };
    };
    receiver.OnNodeRegistered = one("NodeRegistered");
    receiver.OnNodeRemoved = one("NodeRemoved");
    receiver.OnNodeOffline = one("NodeOffline");
    receiver.OnNodeUpdated = two("NodeUpdated");
    // Root node events pass the receiver rather than ids, so only the event name is logged.
    receiver.OnRootNodeDropped = [this](TMsgReceiver&) { log.push_back("RootNodeDropped"); };
    receiver.OnRootNodeConnected = [this](TMsgReceiver&) { log.push_back("RootNodeConnected"); };
    receiver.OnUserGroupUpdated = two("GroupUpdated");
    receiver.OnUserGroupRemoved = one("GroupRemoved");
    receiver.OnGroupMemberJoin = [this](const std::string& g, const std::string& u,
                                        const std::string& n) {
      log.push_back("MemberJoin|" + g + "|" + u + "|" + n);
    };
    receiver.OnGroupMemberQuit = two("MemberQuit");
    // Unlike GroupLargeMessage, which gets two strings, this event gets a parcel; logging its tag
    // shows that the nested body was handed over.
    receiver.OnUserGroupMessage = [this](const std::string& g, TKvParcel& p) {
      log.push_back("GroupMessage|" + g + "|" + p.GetStringGoods("tag"));
    };
    receiver.OnUserGroupLargeMessage = two("GroupLargeMessage");
  }

  // Queues a message as the dispatcher would and lets the loop deliver it.
  std::vector<std::string> Deliver(TKvParcel& parcel, const std::string& from = "admin@china") {
    // Cleared first so that the returned vector holds only this delivery's events.
    log.clear();
    // QueueMessage only stores the parcel. Events are raised by ProcessPending on the current
    // loop, so both calls are needed.
    receiver.QueueMessage(parcel, from);
    MessageLoop::Current()->ProcessPending();
    return log;
  }

  // Declared before the receiver, so the receiver is destroyed first while the connection still
  // exists.
  TUserConnection connection;
  TMsgReceiver receiver;
  std::vector<std::string> log;
};

// Every test parcel gets the shared key, its ResponseId in wire form and the tag "outer". An event
// that logs "outer" therefore received this parcel, not a nested body.
void Start(TKvParcel& p, TResponseId responseId) {
  p.SetCipherKey(kKey);
  p.PutIntegerGoods("ResponseId", ToWire(responseId));
  p.PutStringGoods("tag", "outer");
}

// Nests a body tagged "inner" (optionally a workflow notice) the way a plug-in's message carries
// it.
void NestBody(TKvParcel& p, bool workflow) {
  // The body is a separate parcel with its own key and the tag "inner". The receiver must parse it
  // back from the bytes stored below.
  TKvParcel body;
  body.SetCipherKey(kKey);
  body.PutStringGoods("tag", "inner");
  if (workflow) {
    body.PutBooleanGoods("$IsWorkflowMsg$", true);
    body.PutIntegerGoods("ActionType", 0x302);  // only the low byte counts
    body.PutStringGoods("FlowInstanceId", "flow-7");
    body.PutStringGoods("TaskId", "task-9");
  }
  // The body is serialized into a memory stream, and its bytes travel as the outer parcel's binary
  // "MessageBody" goods next to a "FromPluginId".
  TMemoryStream image;
  body.SaveToStream(image);
  p.PutStringGoods("FromPluginId", "plugin");
  p.PutBinaryGoods("MessageBody", image.Bytes());
}

// When a MessageBody is present, the event receives the nested body (tag "inner"); without one it
// receives the outer parcel. The sender passes through unchanged in both cases, as the
// AllConnections and StrProp pairs show.
TEST_F(ReceiverTest, MessagesRaiseTheirEventWithTheBodyRule) {
  const struct {
    TResponseId responseId;
    bool nested;
    const char* expected;
  } cases[] = {
      {R::OneUserMessage, false, "OneUser|outer|admin@china"},
      {R::MultiUserMessage, true, "MultiUser|inner|admin@china"},
      {R::AllConnectionsMessage, false, "AllConnections|outer|admin@china"},
      {R::AllConnectionsMessage, true, "AllConnections|inner|admin@china"},
      {R::OneConnectionMessage, false, "OneConnection|outer|admin@china"},
      {R::IntPropConnectionsMessage, true, "IntProp|inner|admin@china"},
      {R::StrPropConnectionsMessage, false, "StrProp|outer|admin@china"},
      {R::StrPropConnectionsMessage, true, "StrProp|inner|admin@china"},
      {R::RoleIdConnectionsMessage, true, "RoleId|inner|admin@china"},
      {R::CallbackMessage, true, "Callback|inner|admin@china"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the wire id of the case that produced it.
    SCOPED_TRACE(ToWire(c.responseId));
    TKvParcel p;
    Start(p, c.responseId);
    if (c.nested) NestBody(p, false);
    EXPECT_EQ(Deliver(p), std::vector<std::string>{c.expected});
  }
}

TEST_F(ReceiverTest, WorkflowNoticesReplaceTheMessageEvent) {
  {
    // A marker on the outer parcel with ActionType 4 raises only "Workflow|4|f|t", and no
    // AllConnections event.
    TKvParcel p;  // marker on the message itself
    Start(p, R::AllConnectionsMessage);
    p.PutBooleanGoods("$IsWorkflowMsg$", true);
    p.PutIntegerGoods("ActionType", 4);
    p.PutStringGoods("FlowInstanceId", "f");
    p.PutStringGoods("TaskId", "t");
    EXPECT_EQ(Deliver(p), std::vector<std::string>{"Workflow|4|f|t"});
  }
  for (const R id : {R::CallbackMessage, R::AllConnectionsMessage,
                     R::RoleIdConnectionsMessage}) {  // marker in the nested body
    TKvParcel p;
    Start(p, id);
    // The nested body's ActionType 0x302 keeps its low byte, 2, giving "Workflow|2|flow-7|task-9"
    // for each of the three ids.
    NestBody(p, true);
    EXPECT_EQ(Deliver(p), std::vector<std::string>{"Workflow|2|flow-7|task-9"}) << ToWire(id);
  }
  {
    TKvParcel p;  // StrPropConnectionsMessage knows no workflow rule
    Start(p, R::StrPropConnectionsMessage);
    NestBody(p, true);
    // The marked body is still handed to the ordinary StrProp event as "inner".
    EXPECT_EQ(Deliver(p), std::vector<std::string>{"StrProp|inner|admin@china"});
  }
}

// Ids are put enciphered, and the events carry them as plain text. An empty expected line means no
// event at all: the unnamed notices and the unknown id 777 raise nothing.
TEST_F(ReceiverTest, NodeAndGroupNoticesCarryDecipheredIds) {
  const struct {
    TResponseId responseId;
    std::vector<std::pair<const char*, const char*>> goods;
    const char* expected;  // empty: no event
  } cases[] = {
      {R::NodeRegistered, {{"NodeId", "n1#china"}}, "NodeRegistered|n1#china"},
      {R::NodeUpdated, {{"OldNodeId", "a"}, {"NodeId", "b"}}, "NodeUpdated|a|b"},
      {R::NodeRemoved, {{"NodeId", "n1"}}, "NodeRemoved|n1"},
      {R::RootNodeDropped, {}, "RootNodeDropped"},
      {R::NodeOffline, {{"OfflineNodeId", "n2"}}, "NodeOffline|n2"},
      {R::RootNodeConnected, {}, "RootNodeConnected"},
      {R::UserGroupUpdated, {{"OldGroupId", "g1"}, {"NewGroupId", "g2"}}, "GroupUpdated|g1|g2"},
      {R::UserGroupRemoved, {{"GroupId", "g"}}, "GroupRemoved|g"},
      {R::GroupMemberJoin,
       {{"GroupId", "g"}, {"JoinUserId", "u"}, {"JoinUserName", "Name"}},
       "MemberJoin|g|u|Name"},
      {R::GroupMemberQuit, {{"GroupId", "g"}, {"QuitUserId", "u"}}, "MemberQuit|g|u"},
      {R::UserGroupMessage, {{"GroupId", "g"}, {"LargeMessageId", "m1"}}, "GroupLargeMessage|g|m1"},
      {R::UnnamedNotice13, {}, ""},
      {R::UnnamedNotice14, {}, ""},
      {R::UnnamedGroupNotice19, {}, ""},
      {kUnknownResponse, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToWire(c.responseId));
    TKvParcel p;
    Start(p, c.responseId);
    // PutEncryptedGoods enciphers with the cipher key that Start set on p.
    for (const auto& [name, value] : c.goods) p.PutEncryptedGoods(name, value);
    const auto events = Deliver(p, "system@china");
    // `*c.expected` is the first character, so an empty expected string selects the "no event"
    // check.
    if (*c.expected) {
      EXPECT_EQ(events, std::vector<std::string>{c.expected});
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // A group message hands over its nested body; without a readable body nothing is raised.
  TKvParcel withBody, withoutBody;
  Start(withBody, R::UserGroupMessage);
  withBody.PutEncryptedGoods("GroupId", "g");
  NestBody(withBody, false);
  EXPECT_EQ(Deliver(withBody), std::vector<std::string>{"GroupMessage|g|inner"});
  Start(withoutBody, R::UserGroupMessage);
  // This parcel has no GroupId, no LargeMessageId and no body, so no group event of either kind
  // fires.
  EXPECT_TRUE(Deliver(withoutBody).empty());
}

// QueueMessage keeps its own copy of the parcel. Clearing and reusing p afterwards changes nothing
// that was already queued, and ProcessPending delivers both entries in queue order, each with its
// own sender.
TEST_F(ReceiverTest, ParcelIsCopiedAndDeliveredLaterInOrder) {
  TKvParcel p;
  Start(p, R::AllConnectionsMessage);
  log.clear();
  receiver.QueueMessage(p, "first");
  p.Clear();  // the dispatcher frees its parcel right after the hook returns
  Start(p, R::OneUserMessage);
  receiver.QueueMessage(p, "second");
  EXPECT_TRUE(log.empty());  // nothing is raised inside the hook
  MessageLoop::Current()->ProcessPending();
  EXPECT_EQ(log, (std::vector<std::string>{"AllConnections|outer|first", "OneUser|outer|second"}));
}

TEST_F(ReceiverTest, ARingOf512DropsTheNewest) {
  TKvParcel p;
  Start(p, R::AllConnectionsMessage);
  log.clear();
  // All 600 are queued before any delivery. The ring holds 512, so entries 0 to 511 are kept and
  // 512 to 599 are dropped, which makes the last logged sender "511".
  for (int i = 0; i < 600; ++i) receiver.QueueMessage(p, std::to_string(i));
  MessageLoop::Current()->ProcessPending();
  ASSERT_EQ(log.size(), 512u);
  EXPECT_EQ(log.back(), "AllConnections|outer|511");
}

TEST_F(ReceiverTest, ActivationHookAndDeactivationDiscardsQueuedMessages) {
  // A receiver with no connection refuses SetActive(true).
  TMsgReceiver loose;
  loose.SetActive(true);
  EXPECT_FALSE(loose.Active());  // no connection

  receiver.SetActive(true);
  EXPECT_TRUE(receiver.Active());
  TKvParcel p;
  Start(p, R::AllConnectionsMessage);
  log.clear();
  receiver.QueueMessage(p, "x");
  // Deactivate throws away the queued "x" before the loop runs, so nothing is logged afterwards.
  receiver.Deactivate();
  MessageLoop::Current()->ProcessPending();
  EXPECT_FALSE(receiver.Active());
  EXPECT_TRUE(log.empty());
}

// Destroying the connection alone leaves the receiver with a null connection and inactive, without
// any call on r.
TEST_F(ReceiverTest, ConnectionGoingAwayClearsTheReceiver) {
  auto gone = std::make_unique<TUserConnection>();
  TMsgReceiver r;
  r.SetUserConnection(gone.get());
  r.SetActive(true);
  gone.reset();
  EXPECT_EQ(r.UserConnection(), nullptr);
  EXPECT_FALSE(r.Active());
}

TEST(MsgReceiverTest, TaskTimeoutAccepts1To900) {
  // Drains records left by earlier tests, so the later comparison counts only this test's
  // refusals.
  TakeRecordedInvalidValues();
  TMsgReceiver r;
  // Both 0 and 901 are refused and the timeout stays at its starting 30. Each refusal records the
  // notice text once, which gives two entries.
  for (const int refused : {0, 901}) {
    r.SetTaskTimeout(refused);
    EXPECT_EQ(r.TaskTimeout(), 30);
  }
  EXPECT_EQ(TakeRecordedInvalidValues(),
            std::vector<std::string>(2, "Invalid value! (Must be 1-900 seconds)"));
  // The bounds 1 and 900 are accepted and record nothing.
  for (const int accepted : {1, 900}) {
    r.SetTaskTimeout(accepted);
    EXPECT_EQ(r.TaskTimeout(), accepted);
  }
  EXPECT_TRUE(TakeRecordedInvalidValues().empty());
}

}  // namespace
}  // namespace ferrolin
