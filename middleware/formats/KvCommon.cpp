#include "middleware/formats/KvCommon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/CodePage.h"
#include "platform/MessageLoop.h"

namespace ferrolin {
namespace {

bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A pair of hex digits (or the one digit a short pair has); anything else is a conversion error.
unsigned HexPair(std::string_view pair) {
  if (pair.empty() || pair.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos) {
    throw EConvertError("'$" + std::string(pair) + "' is not a valid integer value");
  }
  unsigned value = 0;
  for (const char c : pair) value = value << 4 | static_cast<unsigned>(HexDigit(c));
  return value;
}

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] const char* ErrorText(const char* gnu, const char*) {
  return gnu;
}
[[maybe_unused]] const char* ErrorText(int posix, const char* buffer) {
  return posix == 0 ? buffer : "";
}

// ---- ICMP echo

constexpr std::size_t kEchoDataSize = 32;
constexpr int kEchoTtl = 64;
constexpr std::chrono::milliseconds kEchoTimeout(1000);

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::uint16_t Checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t{data[i]} << 8 | data[i + 1];
  if (size % 2 != 0) sum += std::uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An unprivileged ICMP datagram socket where the system allows one, else a raw socket.
int OpenIcmpSocket(bool& raw) {
  raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return fd;
  raw = true;
  return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
}

std::optional<in_addr> TargetAddress(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
      return std::nullopt;
    }
    return address;
  }
  std::string dotted;
  if (!ResolveHostAddress(host, dotted) || inet_pton(AF_INET, dotted.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return address;
}

// True for an echo reply to our request. Raw sockets see every ICMP packet with its IP header;
// datagram sockets see only their own replies, without it.
bool IsOurReply(const unsigned char* packet, std::size_t size, bool raw, std::uint16_t id,
                std::uint16_t sequence) {
  if (raw) {
    if (size < sizeof(ip)) return false;
    const std::size_t headerSize = (packet[0] & 0x0F) * 4u;
    if (headerSize < sizeof(ip) || size < headerSize) return false;
    packet += headerSize;
    size -= headerSize;
  }
  if (size < sizeof(icmphdr)) return false;
  icmphdr reply;
  std::memcpy(&reply, packet, sizeof reply);
  return reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.sequence) == sequence &&
         (!raw || ntohs(reply.un.echo.id) == id);
}

bool SendEcho(int fd, bool raw, in_addr target) {
  const int ttl = kEchoTtl;
  const int tos = 0;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);

  const auto id = static_cast<std::uint16_t>(getpid());
  const std::uint16_t sequence = 1;
  unsigned char request[sizeof(icmphdr) + kEchoDataSize];
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.un.echo.id = htons(id);
  header.un.echo.sequence = htons(sequence);
  std::memcpy(request, &header, sizeof header);
  std::memset(request + sizeof header, 0xAA, kEchoDataSize);
  const std::uint16_t sum = htons(Checksum(request, sizeof request));
  std::memcpy(request + offsetof(icmphdr, checksum), &sum, sizeof sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kEchoTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    unsigned char reply[1500];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got =
        recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (from.sin_addr.s_addr == target.s_addr &&
        IsOurReply(reply, static_cast<std::size_t>(got), raw, id, sequence)) {
      return true;
    }
  }
}

}  // namespace

std::string TrimText(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string DecodeKeyedHex(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  unsigned previous = HexPair(data.substr(0, 2));
  std::string out;
  std::size_t keyIndex = 0;
  // The first pair after the seed is always read, even when it is short or empty.
  for (std::size_t at = 2; at == 2 || at + 2 <= data.size(); at += 2) {
    const unsigned pair = HexPair(data.substr(std::min(at, data.size()), 2));
    const unsigned k = key.empty() ? 0 : static_cast<unsigned char>(key[keyIndex++ % key.size()]);
    const unsigned v = pair ^ k;
    out.push_back(static_cast<char>(v > previous ? v - previous : v + 255 - previous));
    previous = pair;
  }
  return out;
}

bool ResolveHostAddress(std::string_view host, std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return false;
  }
  const auto* first = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  const auto* b = reinterpret_cast<const unsigned char*>(&first->sin_addr.s_addr);
  address = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
            std::to_string(b[3]);
  freeaddrinfo(result);
  return true;
}

// Accepted: 7 to 15 characters, not "0.0.0.0", digits and dots only, runs of at most 3 digits, at
// most 3 dots each after a digit, and every run before a dot below 256. The last run is not
// range-checked and fewer than three dots pass, as the connection settings always allowed.
bool IsIPv4Text(std::string_view text) {
  if (text.size() < 7 || text.size() > 15 || text == "0.0.0.0") return false;
  int dots = 0;
  int runLength = 0;
  unsigned runValue = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (++runLength > 3) return false;
      runValue = runValue * 10 + static_cast<unsigned>(c - '0');
    } else if (c == '.') {
      if (runLength == 0 || ++dots > 3 || runValue > 255) return false;
      runLength = 0;
      runValue = 0;
    } else {
      return false;
    }
  }
  return true;
}

bool PingHost(std::u16string_view host) {
  bool raw = false;
  const Socket socket(OpenIcmpSocket(raw));
  if (socket.get() < 0) return false;
  const auto target = TargetAddress(WideToMultiByte(0, host).value_or(std::string()));
  return target && SendEcho(socket.get(), raw, *target);
}

void WaitMilliseconds(std::uint32_t ms) {
  const auto loop = MessageLoop::Current();
  if (ms == 0) {
    loop->ProcessPending();
    return;
  }
  loop->WaitFor(std::chrono::milliseconds(ms), [] { return false; });
}

std::u16string SystemErrorText() {
  const int error = errno;
  char buffer[512] = {};
  return Utf8ToWide(ErrorText(strerror_r(error, buffer, sizeof buffer), buffer));
}

}  // namespace ferrolin
