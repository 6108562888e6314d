// TSystemCritical: asks the system to stay awake while a user connection exists.
//
// The request maps to nothing on this platform; the object keeps the state so callers and tests see
// the same transitions a keep-awake call would get. Thread contract: one thread at a time.
#pragma once

namespace ferrolin {

class TSystemCritical {
 public:
  bool SystemRequired() const { return system_required_; }
  // Setting the value it already has does nothing.
  void SetSystemRequired(bool value);

 private:
  bool system_required_ = false;
};

}  // namespace ferrolin
