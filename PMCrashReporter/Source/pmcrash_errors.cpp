/*
 * Builds platform::Error values in the reporter's own error domain. The POSIX and Mach variants
 * wrap the operating-system code as an underlying error, whose domain and code go into the info
 * dictionary. A null out pointer makes every populate function a no-op.
 */
#include "PMCrashReporter/Source/pmcrash_errors.h"

void BCpmcrash_populate_error(platform::Error* out, int code, const std::string& description,
                              const platform::Error* underlying) {
  if (out == nullptr) return;
  platform::ValueDictionary info;
  // Without an underlying error, the info dictionary stays empty.
  if (underlying != nullptr) {
    info[kPMCrashUnderlyingDomainKey] = platform::Value(underlying->domain);
    info[kPMCrashUnderlyingCodeKey] = platform::Value(static_cast<int64_t>(underlying->code));
  }
  *out = platform::Error(kPMCrashReporterErrorDomain, code, description, std::move(info));
}

void BCpmcrash_populate_posix_error(platform::Error* out, int errno_value, const std::string& description) {
  if (out != nullptr) *out = BCpmcrash_posix_error(errno_value, description);
}

platform::Error BCpmcrash_posix_error(int errno_value, const std::string& description) {
  // Only this error's domain and code reach the result, so its description is left empty.
  const platform::Error underlying(kPMCrashPosixErrorDomain, errno_value, "");
  platform::Error error;
  BCpmcrash_populate_error(&error, PMCrashReporterErrorOperatingSystem, description, &underlying);
  return error;
}

void BCpmcrash_populate_mach_error(platform::Error* out, int kern_result, const std::string& description) {
  const platform::Error underlying(kPMCrashMachErrorDomain, kern_result, "");
  BCpmcrash_populate_error(out, PMCrashReporterErrorOperatingSystem, description, &underlying);
}
