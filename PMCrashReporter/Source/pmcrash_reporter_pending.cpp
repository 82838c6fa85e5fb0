// The reports waiting in the engine's folder for the next launch: every file under a report name
// that no live writer is still working on, oldest first.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>

#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/app/file_io.h"
#include "platform/crash/pm_report_file.h"

namespace fs = std::filesystem;

namespace {

// The writer stops at PMCRASH_REPORT_MAX_BYTES; a pending report far above that is not a report.
constexpr std::size_t kMaxPendingReportBytes = 4 * PMCRASH_REPORT_MAX_BYTES;

bool hasReportName(const std::string& name) {
  const std::string extension = kPMCrashReporterReportExtension;
  return name.size() > extension.size() &&
         name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

}  // namespace

std::vector<std::string> BCPMCrashReporter::pendingCrashReportPaths() const {
  // Oldest first by the time each was written (its name when two share one).
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(crashReportDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (!hasReportName(it->path().filename().string()) || pm_report_file_in_progress(path.c_str())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    found.emplace_back(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, path);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& entry : found) paths.push_back(std::move(std::get<2>(entry)));
  return paths;
}

bool BCPMCrashReporter::hasPendingCrashReport() const { return !pendingCrashReportPaths().empty(); }

platform::Result<std::vector<uint8_t>> BCPMCrashReporter::readPendingCrashReport(const std::string& path) const {
  // Only a regular file of a size the writer can produce: a FIFO, link or huge file planted at the
  // path is refused without blocking, following or reading it.
  return platform::readRegularFile(path, kMaxPendingReportBytes);
}

std::optional<std::vector<uint8_t>> BCPMCrashReporter::loadPendingCrashReportDataAndReturnError(
    platform::Error* error) const {
  auto bytes = readPendingCrashReport(crashReportPath());
  if (!bytes) {
    if (error != nullptr)
      *error = platform::Error(kPMCrashPosixErrorDomain, bytes.error().code,
                               "The file could not be opened: " + bytes.error().description);
    return std::nullopt;
  }
  return std::move(bytes).value();
}

bool BCPMCrashReporter::purgePendingCrashReport(const std::string& path) const {
  std::error_code ec;
  return fs::remove(path, ec);
}

bool BCPMCrashReporter::purgePendingCrashReportAndReturnError(platform::Error* error) const {
  std::error_code ec;
  if (fs::remove(crashReportPath(), ec)) return true;
  if (error != nullptr)
    *error = platform::Error(kPMCrashPosixErrorDomain, ec ? ec.value() : ENOENT,
                             "The file could not be removed: " + crashReportPath());
  return false;
}
