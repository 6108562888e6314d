/*
 * Sends an operator's notice to a running node and reports how many connections received it.
 * RunPushCommand lets LoadNodeSettings take the settings options and reads the notice texts from
 * the remaining pairs. SendPushRequest builds an encrypted task parcel with the first operator's
 * id and password. ExchangeOnce carries it over one fresh TCP connection to the node's task port
 * and returns the first complete framed answer. That answer's ProcessResult and Delivered goods
 * give the outcome.
 */
#include "node/commands/PushCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/PacketFraming.h"
#include "node/core/NodeProtocol.h"
#include "platform/CodePage.h"
#include "platform/OwnedFd.h"

namespace ferrolin {
namespace {

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The remaining time is recomputed on each pass, so a poll interrupted by a signal retries
  // without extending the deadline. A remainder under one millisecond truncates to 0 and counts as
  // timed out. poll reporting an error or hang-up also returns true, leaving the caller's next
  // call to meet it.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The wide-string goods an option sets, or null for other options.
std::u16string* NoticeText(TNotice& notice, const std::string& option) {
  // Returns a pointer into `notice` so the caller stores the converted text straight into the
  // field; "--to" is handled by the caller.
  if (option == "--title") return &notice.Title;
  if (option == "--title-url") return &notice.TitleUrl;
  if (option == "--nr") return &notice.Nr;
  if (option == "--nr-url") return &notice.NrUrl;
  return nullptr;
}

const char kUsage[] =
    "usage: ferrolin-node push [--to CODE] --title T --title-url U --nr N --nr-url V\n"
    "                          [--data DIR] [--listen ADDR] [--addressing-port N] [--task-port N]\n"
    "                          [--message-port N]\n";

}  // namespace

// One deadline covers connecting, sending and receiving. The socket is non-blocking: a connect in
// progress is awaited for writability and its result read from SO_ERROR. A time-out or failed
// getsockopt leaves error at 0 and is reported with ETIMEDOUT's text.
std::string ExchangeOnce(const std::string& address, int port, const std::string& packet,
                         int timeoutSeconds, std::string& image) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  const std::string where = address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    return "not an IPv4 address: " + address;
  const TOwnedFd owned(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = owned.Get();
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return "no node answers at " + where + ": " + std::strerror(errno);
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (!WaitFd(fd, POLLOUT, deadline) ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return "no node answers at " + where + ": " + std::strerror(error ? error : ETIMEDOUT);
  }
  // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that would
  // end the process; a full send buffer waits for writability.
  for (std::size_t sent = 0; sent < packet.size();) {
    const ssize_t n = send(fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFd(fd, POLLOUT, deadline)) return "timed out sending to " + where;
    } else {
      return "sending to " + where + " failed: " + std::strerror(errno);
    }
  }
  // The cutter gathers chunks until one whole packet within the task channel's limits is there. A
  // result that is neither Packet nor Invalid means more bytes are needed, and bytes after the
  // first packet are ignored.
  TPacketCutter cutter(kTaskChannelLimits);
  char buffer[65536];
  for (;;) {
    if (!WaitFd(fd, POLLIN, deadline)) return "no answer from " + where;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return where + " closed the connection without an answer";
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return "receiving from " + where + " failed: " + std::strerror(errno);
    }
    cutter.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    const auto result = cutter.Next(image);
    if (result == TPacketCutter::TCutResult::Packet) return {};
    if (result == TPacketCutter::TCutResult::Invalid) return "malformed answer from " + where;
  }
}

std::string SendPushRequest(const TNodeSettings& settings, const TNotice& notice, int& delivered) {
  if (settings.Operators.empty()) {
    return "no operator in " + OperatorFilePath(settings) +
           " (the node makes one at its first start)";
  }
  // Uses whichever entry comes first in Operators; its id and password travel encrypted with the
  // transfer key, and the id also names the requester as ID@Abs_Root_Node.
  const auto& [adminId, password] = *settings.Operators.begin();
  TKvParcel request;
  request.SetCipherKey(settings.TransferKey);
  request.PutEncryptedGoods("SystemFlag", "Task_Request");
  request.PutEncryptedGoods("RequestUserId", adminId + "@Abs_Root_Node");
  request.PutEncryptedGoods("_Admin_Id", adminId);
  request.PutEncryptedGoods("_Admin_Password", password);
  request.PutIntegerGoods("TaskId", ToWire(TTaskId::PushNotice));
  if (notice.ResponseId == TResponseId::StrPropConnectionsMessage)
    request.PutStringGoods("ToStrProp", notice.ToStrProp);
  request.PutWideStringGoods("title", notice.Title);
  request.PutWideStringGoods("title_url", notice.TitleUrl);
  request.PutWideStringGoods("nr", notice.Nr);
  request.PutWideStringGoods("nr_url", notice.NrUrl);
  std::string packet, image;
  request.SaveToPacket(packet);
  // The node gets 10 seconds in all to accept, read and answer.
  if (std::string error =
          ExchangeOnce(settings.PublicAddress(), settings.TaskPort, packet, 10, image);
      !error.empty()) {
    return error;
  }
  TKvParcel answer;
  answer.SetCipherKey(settings.TransferKey);
  // The answer is decrypted with the same transfer key; a parcel that fails to load or carries no
  // goods is reported as empty.
  if (!answer.LoadFromBuffer(image) || answer.GoodsCount() == 0)
    return "the node's answer is empty";
  if (!answer.GetBooleanGoods("ProcessResult")) {
    return "the node refused: " + answer.GetDecryptedGoods("ErrorCode") + " " +
           answer.GetDecryptedGoods("ErrorText");
  }
  delivered = answer.GetIntegerGoods("Delivered");
  return {};
}

int RunPushCommand(const std::vector<std::string>& args) {
  TNodeSettings settings;
  std::vector<std::string> rest;
  if (std::string error = LoadNodeSettings(args, settings, &rest); !error.empty()) {
    std::cerr << "ferrolin-node push: " << error << "\n" << kUsage;
    return 2;
  }
  TNotice notice;
  bool titled = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& option = rest[i];
    // Every option takes a value, so the pair is checked before the option is known: a trailing
    // unknown option is reported as needing a value.
    if (i + 1 >= rest.size()) {
      std::cerr << "ferrolin-node push: option " << option << " needs a value\n" << kUsage;
      return 2;
    }
    const std::string& value = rest[++i];
    if (option == "--to") {
      if (value.empty()) {
        std::cerr << "ferrolin-node push: --to needs a connection code\n" << kUsage;
        return 2;
      }
      notice.ResponseId = TResponseId::StrPropConnectionsMessage;
      notice.ToStrProp = value;
    } else if (std::u16string* text = NoticeText(notice, option)) {
      *text = Utf8ToWide(value);
      // Only --title is tracked; the other three texts may stay empty.
      titled = titled || option == "--title";
    } else {
      std::cerr << "ferrolin-node push: unknown option '" << option << "'\n" << kUsage;
      return 2;
    }
  }
  if (!titled) {
    std::cerr << "ferrolin-node push: --title is required\n" << kUsage;
    return 2;
  }
  int delivered = 0;
  if (std::string error = SendPushRequest(settings, notice, delivered); !error.empty()) {
    std::cerr << "ferrolin-node push: " << error << "\n";
    return 1;
  }
  // Prints the wire number of ResponseId, which keeps TNotice's default when no --to was given.
  std::cout << "pushed notice " << ToWire(notice.ResponseId) << " to " << delivered
            << " connection(s)\n";
  return 0;
}

}  // namespace ferrolin
