// One step of the client's exit.
#pragma once

#include <QtGlobal>
#include <exception>

namespace ferrolin {

// Runs one exit step; a failure is reported and the next step runs all the same.
template <typename Step>
void ExitStep(const char* name, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    qWarning("ferrolin: exit step %s failed: %s", name, e.what());
  }
}

}  // namespace ferrolin
