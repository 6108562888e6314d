/*
 * Resolves a name through getaddrinfo, limited to IPv4 stream addresses, and formats the first
 * result as dotted text; `address` is only written on success.
 */
#include "platform/HostLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ferrolin {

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

}  // namespace ferrolin
