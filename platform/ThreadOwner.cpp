#include "platform/ThreadOwner.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace ferrolin {

void TThreadOwner::AbortNotOwner(const char* operation) const {
  std::ostringstream message;
  message << operation << " called on thread " << std::this_thread::get_id()
          << ", but the object belongs to thread " << owner_.load(std::memory_order_relaxed);
  std::fprintf(stderr, "%s\n", message.str().c_str());
  std::abort();
}

}  // namespace ferrolin
