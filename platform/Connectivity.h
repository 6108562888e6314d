// Whether this computer has a network connection: a non-loopback interface that is up and has an
// address. This stands where the system's "connected state" query stood.
//
// Tests and tools replace the probe to simulate being offline or online.
// Thread contract: any thread.
#pragma once

#include <functional>

namespace ferrolin {

using ConnectivityProbe = std::function<bool()>;

// True when the installed probe (by default: the interface check) reports a connection.
bool IsInternetConnected();

// Replaces the probe; an empty probe restores the interface check.
void SetConnectivityProbe(ConnectivityProbe probe);

}  // namespace ferrolin
