// Any text either parses or raises a ParseException; a parsed object's text form reads back to the
// same text form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "middleware/formats/KvJSon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string form;
  try {
    form = ferrolin::TKvJSon::FromText(text).ToString();
  } catch (const ferrolin::ParseException&) {
    return 0;
  }
  if (ferrolin::TKvJSon::FromText(form).ToString() != form) std::abort();
  return 0;
}
