// Renders a decoded crash report as a readable text crash log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_report.h"

// Interface for formatters that turn a decoded report into output bytes, with failures reported
// through `error`.
class BCPMCrashReportFormatter {
 public:
  virtual ~BCPMCrashReportFormatter() = default;
  virtual std::vector<uint8_t> formatReport(const BCPMCrashReport& report, platform::Error* error) = 0;
};

// Text layouts for the rendered log; only the one value is defined.
enum BCPMCrashReportTextFormat : int32_t {
  PMCrashReportTextFormatiOS = 0,
};

// Output encodings offered: UTF-8, or ASCII with every other character replaced by "?".
enum BCPMCrashStringEncoding : uint64_t {
  PMCrashStringEncodingASCII = 1,
  PMCrashStringEncodingUTF8 = 4,
};

class BCPMCrashReportTextFormatter : public BCPMCrashReportFormatter {
 public:
  // The encoding is held as a plain uint64_t, so the constructor accepts values outside
  // BCPMCrashStringEncoding without checking them.
  BCPMCrashReportTextFormatter(BCPMCrashReportTextFormat textFormat, uint64_t stringEncoding)
      : textFormat_(textFormat), stringEncoding_(stringEncoding) {}
  // Returns a shared-ownership instance built with the same two arguments the constructor takes.
  static std::shared_ptr<BCPMCrashReportTextFormatter> initWithTextFormat(BCPMCrashReportTextFormat textFormat,
                                                                          uint64_t stringEncoding) {
    return std::make_shared<BCPMCrashReportTextFormatter>(textFormat, stringEncoding);
  }

  // Uses the format and encoding stored at construction. The two static members below take what
  // they need as arguments and need no instance.
  std::vector<uint8_t> formatReport(const BCPMCrashReport& report, platform::Error* error) override;
  static std::string stringValueForCrashReport(const BCPMCrashReport& report, BCPMCrashReportTextFormat textFormat);
  static std::string formatStackFrame(const BCPMCrashReportStackFrameInfo& frame, int64_t frameIndex,
                                      const BCPMCrashReport& report, bool lp64);

 private:
  BCPMCrashReportTextFormat textFormat_;
  uint64_t stringEncoding_;
};
