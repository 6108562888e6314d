// Name resolution: a host name or dotted address to the first IPv4 address the system resolver
// gives.
//
// Thread contract: any thread; blocks while the resolver works.
#pragma once

#include <string>
#include <string_view>

namespace ferrolin {

// The first IPv4 address of `host` from the system resolver, as dotted text.
bool ResolveHostAddress(std::string_view host, std::string& address);

}  // namespace ferrolin
