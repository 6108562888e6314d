/*
 * Routes rejected-value texts to one process-wide handler, or records them and prints them to
 * stderr when none is set. A single mutex guards both the handler and the record.
 */
#include "platform/InvalidValueNotice.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace ferrolin {
namespace {

std::mutex g_mutex;
InvalidValueHandler g_handler;
std::vector<std::string> g_recorded;

}  // namespace

void ShowInvalidValue(const std::string& text) {
  InvalidValueHandler handler;
  {
    std::lock_guard lock(g_mutex);
    // The handler is copied under the lock and called outside it, so a handler may replace itself
    // or show another text without deadlocking.
    handler = g_handler;
    if (!handler) g_recorded.push_back(text);
  }
  if (handler) {
    handler(text);
  } else {
    std::fprintf(stderr, "Invalid: %s\n", text.c_str());
  }
}

void SetInvalidValueHandler(InvalidValueHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

std::vector<std::string> TakeRecordedInvalidValues() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_recorded, {});
}

}  // namespace ferrolin
