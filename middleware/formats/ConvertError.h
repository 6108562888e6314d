// EConvertError: the run-time library's conversion error, raised when a text does not convert to
// the value it should hold (a hexadecimal pair, a cipher-text character).
#pragma once

#include <stdexcept>

namespace ferrolin {

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ferrolin
