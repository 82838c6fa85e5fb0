#pragma once
// The telemetry's error domain and the codes its uploaders and HTTP client report in it.

#include <cstdint>

inline constexpr const char* kBCErrorDomain = "io.beacon.ErrorDomain";
inline constexpr std::int64_t kBCLogInvalidContainerErrorCode = 1;
inline constexpr std::int64_t kBCCanceledErrorCode = 2;
inline constexpr std::int64_t kBCDisabledErrorCode = 3;
inline constexpr std::int64_t kBCConnectionPausedErrorCode = 100;
inline constexpr std::int64_t kBCConnectionHttpErrorCode = 101;
inline constexpr const char* kBCConnectionHttpCodeErrorKey = "BCConnectionHttpCode";
