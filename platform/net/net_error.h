#pragma once
// An error as the URL-loading layer and the telemetry report it: a domain, a code, a readable
// description and extra information (e.g. the HTTP status of an HTTP error).

#include <cstdint>
#include <string>

#include "platform/data/value.h"

namespace platform {

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  ValueDictionary userInfo;

  Error() = default;
  Error(std::string domain, std::int64_t code, std::string description,
        ValueDictionary userInfo = {})
      : domain(std::move(domain)),
        code(code),
        description(std::move(description)),
        userInfo(std::move(userInfo)) {}
};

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
inline constexpr std::int64_t kSecureConnectionFailed = -1200;
inline constexpr std::int64_t kServerCertificateUntrusted = -1202;
inline constexpr std::int64_t kClientCertificateRejected = -1205;
}  // namespace url_error

}  // namespace platform
