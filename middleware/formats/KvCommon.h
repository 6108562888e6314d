// Common middleware text helpers: trimming, the keyed hex decoder that verifies the server at
// connection time, the dotted IPv4 text check, and the text of the last operating-system error.
// Name resolution and the ICMP echo are the platform's (HostLookup, IcmpEcho), and so is the wait
// that keeps the message loop turning (WaitMilliseconds in MessageLoop).
//
// Any thread; no state.
#pragma once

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

// Dotted IPv4 text as the connection settings accept it (see the rules in the implementation).
bool IsIPv4Text(std::string_view text);

// The message of the calling thread's last error (errno).
std::u16string SystemErrorText();

}  // namespace ferrolin
