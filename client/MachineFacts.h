// The facts about this computer that the installation record reports (name, operating system,
// MAC address, public IP address with province and city) and the user's temporary folder.
//
// Thread contract: any thread, no shared state, no Qt event loop needed; the sign-in worker calls
// them from its own message loop. LookupIpLocation blocks its caller for at most its time-out.
#pragma once

#include <QString>
#include <chrono>
#include <string>

namespace ferrolin {

// The host name; empty when the system cannot tell it.
QString GetComputerNameText();

// "Linux 6.1 (Build 0: Debian GNU/Linux 12 (bookworm))" from the kernel release and the
// distribution's PRETTY_NAME; "Linux 6.1 (Build 0)" without a PRETTY_NAME.
QString GetOsVersionText();
// The same from a given kernel release ("6.1.0-18-amd64") and os-release file.
QString GetOsVersionText(const std::string& kernelRelease, const std::string& osReleasePath);

// "52-54-00-12-34-56": the hardware address of the first interface, in name order, that is not a
// loopback and has a non-zero six-byte address; empty when there is none. `netRoot` is the folder
// with one sub-folder per interface (/sys/class/net/ on Linux).
QString GetMacAddress(const std::string& netRoot = "/sys/class/net/");

// The temporary folder with a trailing "/".
QString GetTempFolder();

inline constexpr std::chrono::milliseconds kGeoLookupTimeout{5000};
inline constexpr std::size_t kGeoReplyLimit = 64 * 1024;

// Asks the geolocation service at `geoHost` ("host:port") for this computer's public IP address,
// province and city. True only with three non-empty texts; on any failure (no answer within the
// time-out, an error status, an over-long or malformed reply, a member missing or empty) false,
// with the three outputs untouched.
bool LookupIpLocation(const QString& geoHost, QString& ip, QString& province, QString& city,
                      std::chrono::milliseconds timeout = kGeoLookupTimeout);

}  // namespace ferrolin
