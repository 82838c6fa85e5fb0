#pragma once
// Classification of HTTP outcomes and masking of secrets before anything reaches the log.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/net_error.h"

class BCHttpUtil {
 public:
  BCHttpUtil() = delete;

  // 0 (no response), 408, 429 and every status above 499.
  static bool isRecoverableError(std::int64_t statusCode);
  // 200 to 299.
  static bool isSuccessStatusCode(std::int64_t statusCode);
  // Not connected (-1009) or connection lost (-1005), in the URL-loading domain.
  static bool isNoInternetConnectionError(const std::optional<platform::Error>& error);
  // -2000 <= code <= -1200 in the URL-loading domain.
  static bool isSSLConnectionError(const std::optional<platform::Error>& error);

  // Every character but the last 8 becomes "*" (all of them for 8 or fewer); length unchanged.
  static std::string hideSecret(const std::string& secret);
  // "Bearer <token>" -> "Bearer ***"; a single word -> "***".
  static std::string hideAuthToken(const std::string& token);
  // A logged body with the whole value of every key that names a token ("token",
  // "access_token", "refreshToken", ...) or "redirect_uri" replaced by "***".
  static std::string hideSecretsInPayload(const std::string& payload);
};
