// "ErrorCode" texts of the node's own task answers (the goods beside "ErrorText" when
// "ProcessResult" is False), for the checks every task passes before its service sees it. A
// service's own codes live with the service.
//
// Constants only; any thread.
#pragma once

namespace ferrolin {

inline constexpr const char* kBadRequestCode = "0900001";
inline constexpr const char* kAccessDeniedCode = "0900002";
inline constexpr const char* kUnknownTaskCode = "0900003";
inline constexpr const char* kTaskFailedCode = "0900004";
inline constexpr const char* kNoConnectionCode = "0900005";
inline constexpr const char* kThrottledCode = "0900006";
inline constexpr const char* kBusyCode = "0900007";

}  // namespace ferrolin
