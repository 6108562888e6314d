// A one-shot ICMP echo, where the system's echo library stood: an unprivileged datagram socket
// where allowed, else a raw one.
//
// Thread contract: any thread; blocks for up to about a second.
#pragma once

#include <string_view>

namespace ferrolin {

// One ICMP echo (32 bytes of 0xAA, TTL 64) to `host`, answered within a second. A dotted address
// must also have a reverse name. False when no ICMP socket can be opened.
bool PingHost(std::u16string_view host);

}  // namespace ferrolin
