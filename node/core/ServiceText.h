// Text conversions shared by the node's service tasks: clients send wide strings and read 8-bit
// texts (error texts) in their ANSI code page; the node works in UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/CodePage.h"

namespace ferrolin {

inline std::string Utf8FromWide(std::u16string_view text) {
  return WideToUtf8(text);
}

// An 8-bit text for a client: the ANSI code page, so that its wide conversion shows the same text.
inline std::string ClientText(std::string_view utf8) {
  return WideToMultiByte(0, Utf8ToWide(utf8)).value_or(std::string(utf8));
}

}  // namespace ferrolin
