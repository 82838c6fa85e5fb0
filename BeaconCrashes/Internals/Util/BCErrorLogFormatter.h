#pragma once
// Converts a decoded crash report into the crash log that is sent (BCAppleErrorLog with its
// threads, frames, binaries and exception) and a crash log into the BCErrorReport the
// application sees. Stateless.
//
// On this platform user folders are /home/<user>/ and $HOME: both are anonymised like the
// /Users/<user>/ folders of the report format, and an image counts as part of the application
// when it is the executable itself or lies in the executable's install directory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BeaconCrashes/Model/BCErrorReport.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"

class BCPMCrashReport;
class BCPMCrashReportStackFrameInfo;

class BCErrorLogFormatter {
 public:
  enum ImageType { kImageTypeExecutable = 0, kImageTypeApplication = 1, kImageTypeOther = 2 };

  static BCAppleErrorLogPtr errorLogFromCrashReport(const BCPMCrashReport& report);
  static BCErrorReportPtr errorReportFromCrashReport(const std::shared_ptr<BCPMCrashReport>& report);
  static BCErrorReportPtr errorReportFromLog(const BCAppleErrorLog& log);

  // ---- the steps, public for their tests ----
  static std::string errorIdForCrashReport(const BCPMCrashReport& report);
  static std::optional<std::uint64_t> extractCodeTypeFromReport(const BCPMCrashReport& report);
  static bool isCodeType64bit(std::optional<std::uint64_t> codeType);
  static std::string formatAddress(std::uint64_t address, bool is64bit);
  static std::string formatStackFrame(const BCPMCrashReportStackFrameInfo& frame, const BCPMCrashReport& report);
  static ImageType imageTypeForImagePath(const std::optional<std::string>& imagePath,
                                         const std::optional<std::string>& processPath);
  static std::string anonymizedPathFromPath(const std::string& path);
  static bool isBinaryWithStart(std::uint64_t start, std::uint64_t end, const std::vector<std::uint64_t>& addresses);
  static std::string uuidRefToString(const BCPMCrashReport& report);
  static std::vector<std::uint64_t> addressesFromReport(const BCPMCrashReport& report);
  static std::vector<BCThreadPtr> extractThreadsFromReport(const BCPMCrashReport& report, bool hasCrashedThread,
                                                           std::int64_t crashedThreadNumber, bool is64bit);
  static std::vector<BCBinaryPtr> extractBinaryImagesFromReport(const BCPMCrashReport& report,
                                                                std::optional<std::uint64_t> codeType, bool is64bit);
};
