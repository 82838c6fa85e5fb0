// The crash engine's entry point: configured once, enabled once per process, it installs the
// signal handler (or the exception server), prepares the crash log writer so that crash time only
// writes, writes live reports on request, and owns where the pending reports are stored:
// $XDG_CACHE_HOME/<engine folder>/<application identifier, "/" as "_">/, as "live_report.pmcrash"
// when nothing is there at crash time, else as "live_report-<random>-<digit>.pmcrash", the
// crashing process's own name (a report not taken over yet, or another copy's, is never
// replaced).
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_reporter_config.h"
#include "platform/crash/pm_mach.h"
#include "platform/data/result.h"
#include "platform/net/net_error.h"

struct PMCrashReporterCallbacks {
  uint16_t version;  // must be 0
  void* context;
  // Called at crash time after the report was written: async-signal-safe code only.
  void (*handleSignal)(siginfo_t* info, ucontext_t* uap, void* context);
};

// The folder under the caches directory that holds the engine's reports.
inline constexpr const char* kPMCrashReporterDataDirectoryName = "io.kestrix.pmcrash";
// The report's name when nothing is there at crash time; every name of a report ends the same.
inline constexpr const char* kPMCrashReporterUsualReportName = "live_report.pmcrash";
inline constexpr const char* kPMCrashReporterReportExtension = ".pmcrash";

class BCPMCrashMachExceptionServer;
class BCPMCrashMachExceptionPortSet;

class BCPMCrashReporter : public std::enable_shared_from_this<BCPMCrashReporter> {
 public:
  // The main application's identity and the default configuration, made on first use; none
  // (logged) when initWithConfiguration fails.
  static std::shared_ptr<BCPMCrashReporter> sharedReporter();
  // From the main application's identity; an error when neither an identifier nor a process name
  // is known.
  static platform::Result<std::shared_ptr<BCPMCrashReporter>> initWithConfiguration(
      std::shared_ptr<BCPMCrashReporterConfig> config);
  BCPMCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                    std::optional<std::string> applicationMarketingVersion,
                    std::shared_ptr<BCPMCrashReporterConfig> configuration);
  ~BCPMCrashReporter();

  std::string crashReportDirectory() const { return crashReportDirectory_; }
  std::string queuedCrashReportDirectory() const;
  std::string crashReportPath() const;

  // Whether a finished report waits in the folder (under any report name).
  bool hasPendingCrashReport() const;
  // Every entry of the folder under a report name, oldest first, but the reports a live writer
  // is still working on (another copy of the program crashing right now).
  std::vector<std::string> pendingCrashReportPaths() const;
  // One of them: a regular file within the size a report can have, read without following a
  // link or waiting on a FIFO; platform::readProblem() tells why one could not be read.
  platform::Result<std::vector<uint8_t>> readPendingCrashReport(const std::string& path) const;
  bool purgePendingCrashReport(const std::string& path) const;
  // The report at the usual name (crashReportPath()).
  std::optional<std::vector<uint8_t>> loadPendingCrashReportDataAndReturnError(platform::Error* error) const;
  std::optional<std::vector<uint8_t>> loadPendingCrashReportData() const {
    return loadPendingCrashReportDataAndReturnError(nullptr);
  }
  bool purgePendingCrashReportAndReturnError(platform::Error* error) const;
  bool purgePendingCrashReport() const { return purgePendingCrashReportAndReturnError(nullptr); }

  bool enableCrashReporterAndReturnError(platform::Error* error);
  bool enableCrashReporter() { return enableCrashReporterAndReturnError(nullptr); }
  // Kept for crash time; throws BCPMCrashReporterException once the reporter is enabled.
  void setCrashCallbacks(const PMCrashReporterCallbacks* callbacks);

  std::optional<std::vector<uint8_t>> generateLiveReportWithThread(thread_t thread, platform::Error* error);
  std::optional<std::vector<uint8_t>> generateLiveReportAndReturnError(platform::Error* error);
  std::optional<std::vector<uint8_t>> generateLiveReport() { return generateLiveReportAndReturnError(nullptr); }

  // Brings the engine's image list up to date with the loader (images opened or closed since
  // the last call). Enabling and live reports do this; a program that opens libraries later
  // calls it after doing so.
  static void refreshLoadedImages();
  // The process's image list that reports are written from (lives for the whole process).
  static struct BCpmcrash_nasync_image_list* sharedImageList();

  static uint32_t mapToAsyncSymbolicationStrategy(uint64_t strategy) { return (uint32_t)(strategy & 3); }

 private:
  bool populateCrashReportDirectoryAndReturnError(platform::Error* error) const;

  std::shared_ptr<BCPMCrashReporterConfig> config_;
  bool enabled_ = false;
  std::shared_ptr<BCPMCrashMachExceptionServer> machServer_;
  std::shared_ptr<BCPMCrashMachExceptionPortSet> previousMachPorts_;
  std::string applicationIdentifier_;
  std::string applicationVersion_;
  std::optional<std::string> applicationMarketingVersion_;
  std::string crashReportDirectory_;
};
