// The reporter's configuration, and the host and process facts it reads at start-up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

enum BCPMCrashReporterSignalHandlerType : uint64_t {
  PMCrashReporterSignalHandlerTypeBSD = 0,
  PMCrashReporterSignalHandlerTypeMach = 1,
};

enum BCPMCrashReporterSymbolicationStrategy : uint64_t {
  PMCrashReporterSymbolicationStrategyNone = 0,
  PMCrashReporterSymbolicationStrategySymbolTable = 1,
  PMCrashReporterSymbolicationStrategyObjC = 2,
  PMCrashReporterSymbolicationStrategyAll = 3,
};

class BCPMCrashReporterConfig {
 public:
  // BSD signals, no symbolication, the uncaught-exception handler installed.
  BCPMCrashReporterConfig()
      : BCPMCrashReporterConfig(PMCrashReporterSignalHandlerTypeBSD, PMCrashReporterSymbolicationStrategyNone) {}
  BCPMCrashReporterConfig(uint64_t signalHandlerType, uint64_t symbolicationStrategy,
                          bool shouldRegisterUncaughtExceptionHandler = true)
      : signalHandlerType_(signalHandlerType),
        symbolicationStrategy_(symbolicationStrategy),
        shouldRegisterUncaughtExceptionHandler_(shouldRegisterUncaughtExceptionHandler) {}
  static std::shared_ptr<BCPMCrashReporterConfig> defaultConfiguration() {
    return std::make_shared<BCPMCrashReporterConfig>();
  }
  uint64_t signalHandlerType() const { return signalHandlerType_; }
  uint64_t symbolicationStrategy() const { return symbolicationStrategy_; }
  bool shouldRegisterUncaughtExceptionHandler() const { return shouldRegisterUncaughtExceptionHandler_; }

 private:
  uint64_t signalHandlerType_;
  uint64_t symbolicationStrategy_;
  bool shouldRegisterUncaughtExceptionHandler_;
};

struct PMCrashHostInfoVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t revision = 0;
};

// The kernel's version (on this platform the Linux release, e.g. 6.1.0).
class BCPMCrashHostInfo {
 public:
  // Null when the release cannot be read.
  static std::shared_ptr<BCPMCrashHostInfo> currentHostInfo();
  // Parses a release text: numbers scanned until the first that fails, zeros for the rest.
  static PMCrashHostInfoVersion parseRelease(const std::string& release);
  PMCrashHostInfoVersion darwinVersion() const { return version_; }

 private:
  PMCrashHostInfoVersion version_;
};

struct PMCrashTimeValue {
  int64_t seconds = 0;
  int32_t microseconds = 0;
};

class BCPMCrashProcessInfo {
 public:
  static std::shared_ptr<BCPMCrashProcessInfo> currentProcessInfo();
  // Null when the process does not exist or its entry cannot be read.
  static std::shared_ptr<BCPMCrashProcessInfo> initWithProcessID(pid_t pid);

  pid_t processID() const { return processID_; }
  // None when the kernel's short name is not valid UTF-8 from its first byte.
  const std::optional<std::string>& processName() const { return processName_; }
  pid_t parentProcessID() const { return parentProcessID_; }
  PMCrashTimeValue startTime() const { return startTime_; }
  bool isTraced() const { return traced_; }

 private:
  pid_t processID_ = 0;
  std::optional<std::string> processName_;
  pid_t parentProcessID_ = 0;
  PMCrashTimeValue startTime_;
  bool traced_ = false;
};
