/*
 * Answers whether the machine looks connected, through the probe installed with
 * SetConnectivityProbe or, when none is set, by scanning the system's interface list. The probe is
 * copied out under the mutex and called outside it, so a slow probe never holds the lock.
 */
#include "platform/Connectivity.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <mutex>

namespace ferrolin {
namespace {

std::mutex g_probeMutex;
ConnectivityProbe g_probe;

bool AnInterfaceIsUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (const ifaddrs* it = list; it && !up; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    const int family = it->ifa_addr->sa_family;
    // An interface counts only when it is up, running, not loopback and has an IPv4 or IPv6
    // address; the loop stops at the first such one.
    up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING) &&
         !(it->ifa_flags & IFF_LOOPBACK) && (family == AF_INET || family == AF_INET6);
  }
  freeifaddrs(list);
  return up;
}

}  // namespace

bool IsInternetConnected() {
  ConnectivityProbe probe;
  {
    std::lock_guard lock(g_probeMutex);
    probe = g_probe;
  }
  return probe ? probe() : AnInterfaceIsUp();
}

void SetConnectivityProbe(ConnectivityProbe probe) {
  std::lock_guard lock(g_probeMutex);
  g_probe = std::move(probe);
}

}  // namespace ferrolin
