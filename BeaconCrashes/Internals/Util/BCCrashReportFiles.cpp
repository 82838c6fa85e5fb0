#include "BeaconCrashes/Internals/Util/BCCrashReportFiles.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "platform/app/file_io.h"
#include "platform/app/move_aside.h"

namespace fs = std::filesystem;

namespace BCCrashReportFiles {

static_assert(kMaxReportFileBytes == 4 * PMCRASH_REPORT_MAX_BYTES);

namespace {

// The crash service's tag, spelled here as the formatter does: this folder sits below the service.
constexpr const char* kCrashesLogTag = "BeaconCrashes";
constexpr const char* kDecodingMarkerSuffix = ".analyzer";
constexpr std::size_t kSmallRecordBytes = 64;

fs::path markerFor(const fs::path& report) {
  fs::path marker = report;
  marker += kDecodingMarkerSuffix;
  return marker;
}

}  // namespace

platform::Result<std::vector<std::uint8_t>> read(const fs::path& path) {
  return platform::readRegularFile(path, kMaxReportFileBytes);
}

void moveAside(const fs::path& path, const std::string& why) {
  auto aside = platform::moveAside(path);
  if (aside) {
    BCLogError(kCrashesLogTag, why + "; the file is kept as " + aside->string() + " and not read again.");
    return;
  }
  // Never deleted: the names aside never run out, so this is a folder that cannot be written now
  // (or a file gone meanwhile); a later launch keeps it aside.
  BCLogError(kCrashesLogTag,
             why + "; the file cannot be moved aside (" + aside.error().description + ") and stays where it is.");
}

// Memory exhausted by a hostile file ends the process rather than being caught: the marker set
// around the decoding moves that file aside at a later launch.
platform::Result<Decoded> decode(const std::vector<std::uint8_t>& data) {
  platform::Error error;
  auto report = BCPMCrashReport::initWithData(data, &error);
  if (!report) return error;
  auto errorReport = BCErrorLogFormatter::errorReportFromCrashReport(report);
  if (!errorReport) return platform::dataError("the report gives no error report");
  return Decoded{std::move(report), std::move(errorReport)};
}

int countIn(const fs::path& file) {
  // A file with other names was linked here by someone else (these records are made with one
  // name): its content is no count of ours.
  if (std::error_code ec; fs::hard_link_count(file, ec) > 1 && !ec) return 0;
  auto read = platform::readRegularFile(file, kSmallRecordBytes);
  if (!read) return 0;
  return std::max(1, std::atoi(std::string(read->begin(), read->end()).c_str()));
}

bool writeCount(const fs::path& file, int count) {
  const std::string text = std::to_string(count);
  return static_cast<bool>(platform::writeFile(file, BCData(text.begin(), text.end()), false));
}

fs::path markerOf(const fs::path& report) { return markerFor(report); }

int unfinishedDecodings(const fs::path& report) { return countIn(markerFor(report)); }
bool markDecoding(const fs::path& report, int unfinishedBefore) {
  const fs::path marker = markerFor(report);
  // Only a regular file is a marker. Anything else at its name (a link, a FIFO, a folder: copies
  // are named by the second, so the name can be taken ahead) counts nothing and would keep every
  // launch from marking the report: it goes, and a link goes itself, its target untouched. What
  // cannot go (a folder holding one its owner may not change) is renamed aside: a rename needs no
  // right inside it. A hard link to someone's file is a regular file, and is replaced as the
  // count is written, never written through.
  std::error_code ec;
  if (const auto type = fs::symlink_status(marker, ec).type();
      !ec && type != fs::file_type::not_found && type != fs::file_type::regular) {
    fs::remove_all(marker, ec);
    if (fs::symlink_status(marker, ec).type() != fs::file_type::not_found)
      if (auto aside = platform::moveAside(marker))
        BCLogWarning(kCrashesLogTag, "A crash report's marker name holds what cannot be removed; it is kept as " +
                                         aside->string() + ".");
  }
  return writeCount(marker, unfinishedBefore + 1);
}
void unmarkDecoding(const fs::path& report) {
  std::error_code ec;
  fs::remove(markerFor(report), ec);
}

std::optional<std::string> readDigest(const fs::path& record) {
  auto read = platform::readRegularFile(record, kSmallRecordBytes);
  if (!read || read->size() != kSmallRecordBytes) return std::nullopt;
  std::string digest(read->begin(), read->end());
  if (!std::all_of(digest.begin(), digest.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return std::nullopt;
  return digest;
}

}  // namespace BCCrashReportFiles
