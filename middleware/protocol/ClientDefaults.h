// The values built into every desktop client, which a node accepts out of the box and the
// operator's tools use unless told otherwise: the transfer key (the parcels' cipher key), the
// built-in credentials, the root node's id and the node's ports.
//
// Constants only; any thread.
#pragma once

namespace ferrolin {

inline constexpr const char* kClientTransferKey = "5e21a9c04bf37";
inline constexpr const char* kClientUserId = "admin";
inline constexpr const char* kClientPassword = "3A5E7C1B9D2F4068E1B7";
inline constexpr const char* kRootNodeId = "china";

inline constexpr int kAddressingPort = 5880;
inline constexpr int kTaskPort = 5881;
inline constexpr int kMessagePort = 5882;

}  // namespace ferrolin
