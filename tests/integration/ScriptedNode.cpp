/*
 * Acts as a scripted node for tests. One background thread polls an addressing, a message and a
 * task listener plus every accepted peer, cuts incoming bytes into packets, records each one and
 * writes the reply the current script calls for. Setters called from the test thread change that
 * script under mutex_. Push, PushRaw and DropMessageConnections queue work and write the eventfd,
 * so the poll in Serve wakes and applies the work on the serving thread. Each change to the peers
 * or the recorded requests goes through Changed, which wakes WaitForRequests callers and the
 * owner's loop.
 */
#include "tests/integration/ScriptedNode.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "middleware/formats/PacketFraming.h"
#include "middleware/protocol/WireIds.h"

namespace ferrolin::testing {
namespace {

// Serialises the parcel into the framed bytes that go on the wire, so pushes and replies share one
// path through Send.
std::string Image(const TKvParcel& parcel) {
  std::string packet;
  parcel.SaveToPacket(packet);
  return packet;
}

// The answer to a heartbeat, address query or load query.
TResponseId AnswerTo(TRequestId request) {
  switch (request) {
    case TRequestId::Heartbeat:
      return TResponseId::HeartbeatAnswer;
    case TRequestId::LoadQuery:
      return TResponseId::BalanceAnswer;
    default:
      // AddressQuery falls here too; AnswerMessage only passes the three query ids in.
      return TResponseId::ConnectionNotice;
  }
}

}  // namespace

// Output starts with the seed 0x5A as hex. Each byte is added to the previous output byte, XORed
// with the key byte at the same index modulo the key length, then printed as two hex digits. For
// plain "A" (0x41) and key "1" (0x31): 0x41+0x5A=0x9B, and 0x9B^0x31=0xAA, giving "5AAA".
std::string EncodeKeyedHex(const std::string& plain, const std::string& key) {
  unsigned a = 0x5A;
  char hex[3];
  std::snprintf(hex, sizeof(hex), "%02X", a);
  std::string out = hex;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const unsigned wanted = static_cast<unsigned char>(plain[i]);
    // Sums above 255 wrap by subtracting 255, not 256: 0xF0+0x20=272 becomes 17.
    const unsigned v = wanted + a <= 255 ? wanted + a : wanted + a - 255;
    const unsigned c = v ^ static_cast<unsigned char>(key[i % key.size()]);
    std::snprintf(hex, sizeof(hex), "%02X", c);
    out += hex;
    // The next byte is offset by this encoded byte, so each output depends on all earlier ones.
    a = c;
  }
  return out;
}

// Cutter keeps partial packets between reads. Port names the listener the peer came from and
// decides how its requests are answered.
struct TScriptedNode::TPeer {
  int Fd;
  std::string Port;
  TPacketCutter Cutter;
};

TScriptedNode::TScriptedNode()
    : wake_fd_(eventfd(0, EFD_NONBLOCK)), addressing_message_port_(message_listener_.Port()) {
  // The thread starts last, so every member it reads is already built.
  thread_ = std::thread([this] { Serve(); });
}

TScriptedNode::~TScriptedNode() {
  // stop_ is set before the wake write, so the woken poll sees it and Serve returns before join.
  stop_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof(one));
  thread_.join();
  // Peers are closed only after join, once no poll can still be watching them.
  for (auto& [fd, peer] : peers_) close(fd);
  close(wake_fd_);
}

void TScriptedNode::SetVerifyKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  verify_key_ = key;
}

void TScriptedNode::SetSendNotice(bool send) {
  std::lock_guard lock(mutex_);
  send_notice_ = send;
}

void TScriptedNode::SetLoginRefusal(const std::string& reason) {
  std::lock_guard lock(mutex_);
  login_refusal_ = reason;
}

void TScriptedNode::SetAnswerHeartbeats(bool answer) {
  std::lock_guard lock(mutex_);
  answer_heartbeats_ = answer;
}

void TScriptedNode::SetTaskAnswer(std::function<std::string(TKvParcel&)> answer) {
  std::lock_guard lock(mutex_);
  task_answer_ = std::move(answer);
}

void TScriptedNode::SetAddressingMessagePort(int port) {
  std::lock_guard lock(mutex_);
  addressing_message_port_ = port;
}

std::vector<TSeenRequest> TScriptedNode::Requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool TScriptedNode::WaitForRequests(const std::string& port, std::size_t count,
                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts recorded requests from one port only. Changed's notify_all re-runs this check.
  return seen_changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : seen_) seen += r.Port == port;
    return seen >= count;
  });
}

int TScriptedNode::MessageConnections() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  // Counts only peers accepted on the message listener.
  for (const auto& [fd, peer] : peers_) count += peer->Port == "message";
  return count;
}

void TScriptedNode::Push(const TKvParcel& parcel) {
  PushRaw(Image(parcel));
}

void TScriptedNode::PushRaw(const std::string& bytes) {
  {
    std::lock_guard lock(mutex_);
    // The bytes are copied into the queue so the serving thread can send them later.
    pending_pushes_.push_back(bytes);
  }
  const std::uint64_t one = 1;
  // The eventfd counter becomes nonzero, which makes the blocking poll in Serve return.
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof(one));
}

void TScriptedNode::DropMessageConnections() {
  {
    std::lock_guard lock(mutex_);
    drop_message_connections_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof(one));
}

void TScriptedNode::Serve() {
  while (!stop_) {
    // The list is rebuilt on every pass because peers come and go. Slots 0 to 3 are fixed, and
    // peers start at index 4.
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0},
                               {addressing_listener_.Fd(), POLLIN, 0},
                               {message_listener_.Fd(), POLLIN, 0},
                               {task_listener_.Fd(), POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
    }
    // A poll with no timeout that returns an error is simply retried.
    if (poll(fds.data(), fds.size(), -1) <= 0) continue;
    if (fds[0].revents) {
      std::uint64_t value;
      // Reading zeroes the counter, so several wake writes collapse into one pass. The swap then
      // takes every queued push at once.
      [[maybe_unused]] auto n = read(wake_fd_, &value, sizeof(value));
      std::vector<std::string> pushes;
      {
        std::lock_guard lock(mutex_);
        pushes.swap(pending_pushes_);
        // exchange clears the flag, so each DropMessageConnections call closes the message peers
        // once.
        if (std::exchange(drop_message_connections_, false)) {
          std::erase_if(peers_, [](const auto& entry) {
            if (entry.second->Port != "message") return false;
            close(entry.first);
            return true;
          });
        }
      }
      Changed();
      // The pushes go out after any drop in the same pass, so a push queued beside a drop reaches
      // only message peers connected afterwards.
      for (const auto& packet : pushes) {
        for (auto& [fd, peer] : peers_) {
          if (peer->Port == "message") Send(*peer, packet);
        }
      }
    }
    if (fds[1].revents) Accept(addressing_listener_.Fd(), "addressing");
    if (fds[2].revents) Accept(message_listener_.Fd(), "message");
    if (fds[3].revents) Accept(task_listener_.Fd(), "task");
    for (std::size_t i = 4; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // A peer closed by the drop above is already gone from peers_, so its stale slot is skipped.
      auto it = peers_.find(fds[i].fd);
      if (it != peers_.end()) Read(*it->second);
    }
  }
}

void TScriptedNode::Accept(int listener, const std::string& port) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  auto peer = std::make_unique<TPeer>(TPeer{
      fd, port, TPacketCutter(port == "message" ? kMessageChannelLimits : kTaskChannelLimits)});
  // The reference is taken before the move. The TPeer lives on the heap, so the reference stays
  // valid inside the map.
  TPeer& ref = *peer;
  {
    std::lock_guard lock(mutex_);
    peers_[fd] = std::move(peer);
  }
  Changed();
  // Only message connections get the connection notice, right after accept.
  if (port == "message") SendNotice(ref);
}

void TScriptedNode::SendNotice(TPeer& peer) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    // With SetSendNotice(false) the client connects but never hears the notice.
    if (!send_notice_) return;
    key = verify_key_;
  }
  TKvParcel notice;
  notice.SetCipherKey(kTestKey);
  notice.PutIntegerGoods("ResponseId", ToWire(TResponseId::ConnectionNotice));
  notice.PutBooleanGoods("ProcessResult", true);
  notice.PutInt64Goods("ConnectionId", kTestConnectionId);
  notice.PutInt64Goods("PublicSessionId", kTestPublicSessionId);
  notice.PutIntegerGoods("ThisWebPort", 8080);
  // The verify key set by SetVerifyKey is encoded with the decimal connection id as key.
  notice.PutStringGoods("ConnectionVerifyId",
                        EncodeKeyedHex(key, std::to_string(kTestConnectionId)));
  notice.PutStringGoods("CompressMode", "LZO");
  Send(peer, Image(notice));
}

void TScriptedNode::Changed() {
  seen_changed_.notify_all();
  owner_loop_->Wake();
}

void TScriptedNode::Read(TPeer& peer) {
  char buffer[65536];
  const ssize_t got = recv(peer.Fd, buffer, sizeof(buffer), 0);
  // Zero means the peer closed, and below zero is an error. Either way the peer is erased, which
  // destroys the TPeer, so nothing touches it after this.
  if (got <= 0) {
    {
      std::lock_guard lock(mutex_);
      close(peer.Fd);
      peers_.erase(peer.Fd);
    }
    Changed();
    return;
  }
  // One read may complete several packets or none. The loop below answers each whole one.
  peer.Cutter.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  std::string image;
  while (peer.Cutter.Next(image) == TPacketCutter::TCutResult::Packet) Answer(peer, image);
}

void TScriptedNode::Answer(TPeer& peer, const std::string& image) {
  {
    std::lock_guard lock(mutex_);
    // The raw image is recorded before it is decoded, stamped with the time it arrived.
    seen_.push_back({peer.Port, image, std::chrono::steady_clock::now()});
  }
  Changed();
  TKvParcel request;
  request.SetCipherKey(kTestKey);
  request.LoadFromBuffer(image);
  if (peer.Port == "message") return AnswerMessage(peer, request);
  if (peer.Port == "task") {
    std::function<std::string(TKvParcel&)> answer;
    {
      std::lock_guard lock(mutex_);
      // The function is copied under the lock and called outside it, because a handler that calls
      // a setter would otherwise try to lock mutex_ twice.
      answer = task_answer_;
    }
    std::string bytes;
    if (answer) {
      bytes = answer(request);
    } else {
      TKvParcel response;
      response.SetCipherKey(kTestKey);
      response.PutBooleanGoods("ProcessResult", true);
      response.PutIntegerGoods("TaskId", request.GetIntegerGoods("TaskId"));
      bytes = Image(response);
    }
    // A handler that returns an empty string sends no reply.
    if (!bytes.empty()) Send(peer, bytes);
    return;
  }
  // Only addressing peers get here. They learn the message port, which may be overridden, and the
  // real task port.
  int message_port;
  {
    std::lock_guard lock(mutex_);
    message_port = addressing_message_port_;
  }
  TKvParcel response;
  response.SetCipherKey(kTestKey);
  response.PutBooleanGoods("ProcessResult", true);
  response.PutEncryptedGoods("IPAddress", "127.0.0.1");
  response.PutIntegerGoods("MessagePort", message_port);
  response.PutIntegerGoods("TaskPort", task_listener_.Port());
  Send(peer, Image(response));
}

void TScriptedNode::AnswerMessage(TPeer& peer, TKvParcel& request) {
  std::string refusal;
  bool answer_heartbeats;
  {
    std::lock_guard lock(mutex_);
    refusal = login_refusal_;
    answer_heartbeats = answer_heartbeats_;
  }
  TKvParcel response;
  response.SetCipherKey(kTestKey);
  const auto request_id = static_cast<TRequestId>(request.GetIntegerGoods("RequestId"));
  switch (request_id) {
    case TRequestId::Login:
      response.PutIntegerGoods("ResponseId", ToWire(TResponseId::LoginAnswer));
      // Login succeeds exactly when no refusal reason is set.
      response.PutBooleanGoods("ProcessResult", refusal.empty());
      if (refusal.empty()) {
        response.PutInt64Goods("SessionId", kTestSessionId);
        response.PutInt64Goods("PublicSessionId", kTestPublicSessionId);
        response.PutEncryptedGoods("UserName", "Administrator");
        response.PutIntegerGoods("UserType", 3);
      } else {
        response.PutEncryptedGoods("FailReason", refusal);
      }
      break;
    case TRequestId::Heartbeat:
    case TRequestId::AddressQuery:
    case TRequestId::LoadQuery:
      // With heartbeats switched off, all three query kinds go unanswered.
      if (!answer_heartbeats) return;
      response.PutIntegerGoods("ResponseId", ToWire(AnswerTo(request_id)));
      response.PutBooleanGoods("ProcessResult", true);
      if (request_id == TRequestId::AddressQuery)
        response.PutInt64Goods("ConnectionId", kTestConnectionId);
      if (request_id == TRequestId::LoadQuery)
        response.PutBinaryGoods("BalanceNodeList", "n1\t1.2.3.4\t1\t2\t0\t0\t0.5\tx\r");
      break;
    default:
      // Unknown request ids get no reply.
      return;
  }
  Send(peer, Image(response));
}

void TScriptedNode::Send(TPeer& peer, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The loop resends the rest after a
    // partial write.
    const ssize_t n = send(peer.Fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Sending stops at the first failed call, and whatever is left is dropped.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace ferrolin::testing
