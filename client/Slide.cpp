#include "client/Slide.h"

#include <algorithm>

namespace ferrolin {

std::chrono::milliseconds TSlide::SteadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void TSlide::Start(int fromTop, int stopTop, std::chrono::milliseconds now) {
  FFromTop = fromTop;
  // At least one step: a window that starts above the line still moves once, as it always did.
  FSteps = std::max(1, (fromTop - stopTop + kStep - 1) / kStep);
  FStart = now;
}

int TSlide::StepsAt(std::chrono::milliseconds now) const {
  const auto elapsed = std::max(now - FStart, std::chrono::milliseconds(0));
  return static_cast<int>(std::min<long long>(FSteps, elapsed / kStepTime));
}

int TSlide::TopAt(std::chrono::milliseconds now) const {
  return FFromTop - kStep * StepsAt(now);
}

}  // namespace ferrolin
