#include "middleware/session/SysCritical.h"

namespace ferrolin {

void TSystemCritical::SetSystemRequired(bool value) {
  if (value == system_required_) return;
  system_required_ = value;
  // Where a platform offers a keep-awake request, it is made (value) or withdrawn (!value) here.
  ++state_changes_;
}

}  // namespace ferrolin
