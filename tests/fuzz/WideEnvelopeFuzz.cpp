// Decodes arbitrary bytes as a wide-string envelope; whatever text comes out must survive being
// written into an envelope of the same code page and read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "middleware/formats/KvParcel.h"

using namespace ferrolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string text = DecodeWideEnvelope(bytes);
  if (!text.empty()) {
    const auto codePage =
        static_cast<std::uint16_t>(std::stoul(std::string(bytes.substr(0, 4)), nullptr, 16));
    if (DecodeWideEnvelope(EncodeWideEnvelope(text, codePage)) != text) std::abort();
  }
  return 0;
}
