// The node's word to systemd when systemd runs it as a notify service with a watchdog: ready once
// it serves, alive at each turn of its loop's tick, stopping when asked to. Outside systemd
// ($NOTIFY_SOCKET unset) each does nothing.
//
// Thread contract: any thread.
#pragma once

namespace ferrolin {

void NotifyServiceReady();
// Feeds the watchdog when the unit has one (WatchdogSec=).
void NotifyServiceAlive();
void NotifyServiceStopping();

}  // namespace ferrolin
