#pragma once
// The prefix a user id carries in common-schema logs: the records need it to convert a log, and
// the user-id context checks ids against it.

#include <optional>
#include <string>

inline constexpr const char* kBCCommonSchemaUserIdPrefix = "c";

// "c:" + the id when it holds no ":"; otherwise unchanged.
inline std::optional<std::string> BCPrefixedUserId(const std::optional<std::string>& userId) {
  if (!userId || userId->find(':') != std::string::npos) return userId;
  return std::string(kBCCommonSchemaUserIdPrefix) + ":" + *userId;
}
