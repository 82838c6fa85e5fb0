// Errors of the crash engine's object layer: the "PMCrashReporterErrorDomain" and the routines
// that build its errors.
#pragma once

#include <string>

#include "platform/net/net_error.h"

inline constexpr const char* kPMCrashReporterErrorDomain = "PMCrashReporterErrorDomain";
inline constexpr const char* kPMCrashReporterException = "PMCrashReporterException";
inline constexpr const char* kPMCrashPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kPMCrashMachErrorDomain = "NSMachErrorDomain";
// Key of the underlying error's domain and code in an error's user information.
inline constexpr const char* kPMCrashUnderlyingDomainKey = "UnderlyingErrorDomain";
inline constexpr const char* kPMCrashUnderlyingCodeKey = "UnderlyingErrorCode";

enum BCPMCrashReporterError : int {
  PMCrashReporterErrorUnknown = 0,
  PMCrashReporterErrorOperatingSystem = 1,
  PMCrashReporterErrorCrashReportInvalid = 2,
  PMCrashReporterErrorResourceBusy = 3,
};

void BCpmcrash_populate_error(platform::Error* out, int code, const std::string& description,
                              const platform::Error* underlying = nullptr);
void BCpmcrash_populate_posix_error(platform::Error* out, int errno_value, const std::string& description);
platform::Error BCpmcrash_posix_error(int errno_value, const std::string& description);
void BCpmcrash_populate_mach_error(platform::Error* out, int kern_result, const std::string& description);

// Raised for misuse of the engine's interfaces.
struct BCPMCrashReporterException : std::exception {
  explicit BCPMCrashReporterException(std::string reason) : reason(std::move(reason)) {}
  const char* what() const noexcept override { return reason.c_str(); }
  std::string name = kPMCrashReporterException;
  std::string reason;
};
