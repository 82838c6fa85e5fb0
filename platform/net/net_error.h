#pragma once
// The URL-loading layer's error domain and codes. The error itself is platform::Error
// (platform/data/result.h): a domain, a code, a readable description and extra information (e.g.
// the HTTP status of an HTTP error).

#include <cstdint>
#include <string>

#include "platform/data/result.h"

namespace platform {

// The URL-loading error domain and the codes the layer produces (the values callers test for).
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
namespace url_error {
inline constexpr std::int64_t kUnknown = -1;
inline constexpr std::int64_t kCancelled = -999;
inline constexpr std::int64_t kBadURL = -1000;
inline constexpr std::int64_t kTimedOut = -1001;
inline constexpr std::int64_t kUnsupportedURL = -1002;
inline constexpr std::int64_t kCannotFindHost = -1003;
inline constexpr std::int64_t kCannotConnectToHost = -1004;
inline constexpr std::int64_t kNetworkConnectionLost = -1005;
inline constexpr std::int64_t kHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t kNotConnectedToInternet = -1009;
inline constexpr std::int64_t kBadServerResponse = -1011;
inline constexpr std::int64_t kZeroByteResource = -1014;
inline constexpr std::int64_t kDataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t kSecureConnectionFailed = -1200;
inline constexpr std::int64_t kServerCertificateUntrusted = -1202;
inline constexpr std::int64_t kClientCertificateRejected = -1205;
}  // namespace url_error

}  // namespace platform
