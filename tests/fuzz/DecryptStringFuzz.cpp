// Deciphers arbitrary text, which may only fail with the cipher's own errors, and checks that any
// bytes encipher and decipher back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "middleware/formats/KvFish.h"

using namespace ferrolin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static TKvFish* fish = [] {
    auto* f = new TKvFish();
    f->SetKey("Rv8#pQ2m!Lx7@nW4^tZ9&bK1*hY6$dJ3");
    return f;
  }();
  try {
    fish->DecryptString(input);
  } catch (const EConvertError&) {
  } catch (const EInputError&) {
  }
  if (fish->DecryptString(fish->EncryptString(input)) != input) std::abort();
  return 0;
}
