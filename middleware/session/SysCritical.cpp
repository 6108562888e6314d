#include "middleware/session/SysCritical.h"

namespace ferrolin {

void TSystemCritical::SetSystemRequired(bool value) {
  if (value == system_required_) return;
  // Where a platform offers a keep-awake request, it is made (value) or withdrawn (!value) here.
  system_required_ = value;
}

}  // namespace ferrolin
