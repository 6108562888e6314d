// TSlide: the upward slide of the toast and the notice popup. The window's top moves 2 pixels per
// step of 15 ms, the pace at which the platform's fastest timer stepped it, so a slide of 250
// pixels takes about 1.9 s. Steps follow the time elapsed, not the ticks counted: a slow or busy
// loop never stretches the slide, and it ends exactly where stepping 2 pixels at a time ends, on
// the first top at or above the stop line.
//
// Thread contract: main thread only.
#pragma once

#include <chrono>
#include <functional>

namespace ferrolin {

class TSlide {
 public:
  using TClock = std::function<std::chrono::milliseconds()>;

  static constexpr int kStep = 2;
  static constexpr std::chrono::milliseconds kStepTime{15};

  // The steady clock; tests put one of their own in its place.
  static std::chrono::milliseconds SteadyNow();

  // Starts from `fromTop` at `now`; the slide ends once its top is at or above `stopTop`.
  void Start(int fromTop, int stopTop, std::chrono::milliseconds now);
  int TopAt(std::chrono::milliseconds now) const;
  bool EndedAt(std::chrono::milliseconds now) const { return StepsAt(now) == FSteps; }
  // How long the whole slide takes.
  std::chrono::milliseconds Duration() const { return FSteps * kStepTime; }

 private:
  int StepsAt(std::chrono::milliseconds now) const;

  int FFromTop = 0;
  int FSteps = 0;
  std::chrono::milliseconds FStart{0};
};

}  // namespace ferrolin
