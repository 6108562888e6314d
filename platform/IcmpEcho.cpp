/*
 * Sends one ICMP echo request to an IPv4 target and waits up to one second for the matching reply.
 * An unprivileged datagram socket is tried first, otherwise a raw one; the kind that was opened
 * decides how replies are parsed, because raw replies carry the IP header and may belong to other
 * processes. The host text is converted to the system ANSI code page. A dotted address must then
 * have a reverse name, while any other name is resolved forward.
 */
#include "platform/IcmpEcho.h"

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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/CodePage.h"
#include "platform/HostLookup.h"
#include "platform/OwnedFd.h"

namespace ferrolin {
namespace {

constexpr std::size_t kEchoDataSize = 32;
constexpr int kEchoTtl = 64;
constexpr std::chrono::milliseconds kEchoTimeout(1000);

// Sums 16-bit big-endian words, pads an odd final byte with zero, folds the carries back in and
// complements the result. The caller sums with the checksum field still zero.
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

// A dotted address passes only when getnameinfo finds a name for it (NI_NAMEREQD); any other text
// is resolved, and the dotted result is parsed back.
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
    // The header-length nibble counts 32-bit words: 5 means 20 bytes, and options make it longer.
    const std::size_t headerSize = (packet[0] & 0x0F) * 4u;
    if (headerSize < sizeof(ip) || size < headerSize) return false;
    packet += headerSize;
    size -= headerSize;
  }
  if (size < sizeof(icmphdr)) return false;
  icmphdr reply;
  std::memcpy(&reply, packet, sizeof reply);
  // The id is compared only on raw sockets; on a datagram socket the system may replace the id
  // that was sent.
  return reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.sequence) == sequence &&
         (!raw || ntohs(reply.un.echo.id) == id);
}

bool SendEcho(int fd, bool raw, in_addr target) {
  const int ttl = kEchoTtl;
  const int tos = 0;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);

  // The process id truncated to 16 bits tags this request among the packets a raw socket receives.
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
  // The checksum is computed over the whole message with its field zero, then stored in network
  // order.
  std::memcpy(request + offsetof(icmphdr, checksum), &sum, sizeof sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return false;
  }
  // The one-second wait starts after the send. Packets from other sources, and packets that are
  // not our reply, are read and discarded until the deadline.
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

bool PingHost(std::u16string_view host) {
  bool raw = false;
  // TOwnedFd closes the socket on every return path.
  const TOwnedFd socket(OpenIcmpSocket(raw));
  if (socket.Get() < 0) return false;
  const auto target = TargetAddress(WideToMultiByte(0, host).value_or(std::string()));
  return target && SendEcho(socket.Get(), raw, *target);
}

}  // namespace ferrolin
