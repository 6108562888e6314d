/*
 * Sends systemd ready, watchdog and stopping notices through sd_notify; whether the watchdog is
 * enabled is asked only once.
 */
#include "node/server/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace ferrolin {

void NotifyServiceReady() {
  sd_notify(0, "READY=1");
}

void NotifyServiceAlive() {
  static const bool watched = sd_watchdog_enabled(0, nullptr) > 0;
  if (watched) sd_notify(0, "WATCHDOG=1");
}

void NotifyServiceStopping() {
  sd_notify(0, "STOPPING=1");
}

}  // namespace ferrolin
