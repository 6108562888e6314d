// Decodes arbitrary text with DecodeKeyedHex; the conversion error is its one documented failure.
// The first byte gives the key length, the key follows, the rest is the data.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "middleware/formats/KvCommon.h"

using namespace ferrolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view key = rest.substr(0, data[0] % 24);
  rest.remove_prefix(key.size());
  try {
    const std::string decoded = DecodeKeyedHex(rest, key);
    if (!rest.empty() && decoded.size() != (rest.size() < 4 ? 1 : rest.size() / 2 - 1))
      std::abort();
  } catch (const EConvertError&) {
  }
  return 0;
}
