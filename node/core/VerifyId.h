// The connection verify id: proof that the node knows the transfer key, written so that the
// client's keyed hex decoder, keyed with the decimal text of the connection id, gives the transfer
// key back.
#pragma once

#include <string>

namespace ferrolin {

// Hex text that decodes under `key` to `plain`. `plain` must not hold a zero byte (a transfer key
// never does; such a byte cannot be represented after most seeds). `seed` varies the text.
std::string EncodeKeyedHex(const std::string& plain, const std::string& key, unsigned char seed);

}  // namespace ferrolin
