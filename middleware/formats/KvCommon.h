// Common middleware helpers: trimming, the keyed hex decoder that verifies the server at connection
// time, IPv4 helpers, a one-shot ICMP echo, a wait that keeps the message loop turning, and the
// text of the last operating-system error.
//
// Any thread; no state. WaitMilliseconds works on the calling thread's message loop; PingHost
// blocks for up to about a second.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "middleware/formats/ConvertError.h"

namespace ferrolin {

// Removes every leading and trailing character with a code from 0 to 32.
std::string TrimText(std::string_view text);

// Decodes `data` (hex pairs after a two-digit seed) against `key`, taken cyclically: each byte is
// the pair XOR the key byte, less the previous pair (wrapping at 255). A pair that is not
// hexadecimal, or a `data` of one or two characters, raises EConvertError; a single trailing
// character is ignored.
std::string DecodeKeyedHex(std::string_view data, std::string_view key);

// The first IPv4 address of `host` from the system resolver, as dotted text.
bool ResolveHostAddress(std::string_view host, std::string& address);

// Dotted IPv4 text as the connection settings accept it (see the rules in the implementation).
bool IsIPv4Text(std::string_view text);

// One ICMP echo (32 bytes of 0xAA, TTL 64) to `host`, answered within a second. A dotted address
// must also have a reverse name. False when no ICMP socket can be opened.
bool PingHost(std::u16string_view host);

// Waits `ms` milliseconds while the calling thread's message loop runs its work; 0 runs one pass.
void WaitMilliseconds(std::uint32_t ms);

// The message of the calling thread's last error (errno).
std::u16string SystemErrorText();

}  // namespace ferrolin
