#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "PMCrashReporter/Source/pmcrash_reporter_crash_time.h"

bool pmcrash_reporter_enable_mach(BCPMCrashReporter*, std::shared_ptr<BCPMCrashMachExceptionServer>*,
                                  std::shared_ptr<BCPMCrashMachExceptionPortSet>*, platform::Error* error) {
  BCpmcrash_populate_error(error, PMCrashReporterErrorOperatingSystem, "Failed to instantiate the Mach exception server.");
  return false;
}
