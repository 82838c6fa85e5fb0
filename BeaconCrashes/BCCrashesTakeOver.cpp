// Taking over the reports the crash engine left in its folder: each one's bytes are copied into
// "crashes" before anything reads their content, the engine's file goes once the copy is whole on
// disk, and only then is the copy decoded. A launch that dies anywhere in there (a kill, a fault
// in another thread) leaves the report with the engine or its whole copy: nothing is counted
// against the report but the work under its guard (BCCrashReportGuard), which begins with the
// copy's decoding. Every message before a file operation names it, so that
// tests can stop a launch there.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashReportFiles.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/app/file_io.h"
#include "platform/crash/pm_report_file.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/unique_fd.h"

namespace fs = std::filesystem;

namespace {

std::string reportFileName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

void BCCrashes::createAnalyzerFile() {
  if (BCUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) return;
  if (!BCUtility::createFileAtPathComponent(analyzerInProgressFilePathComponent_, BCData{}, false, false))
    BCLogError(kLogTag, "Couldn't create crash analyzer file.");
}

void BCCrashes::removeAnalyzerFile() {
  // Gone already (with the whole folder, or never made): nothing to say.
  if (BCUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_))
    BCUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_);
}

std::function<std::string(int)> BCCrashes::crashFileNames() {
  const double seconds = platform::secondsSinceReferenceDate(std::chrono::system_clock::now());
  char base[64];
  std::snprintf(base, sizeof base, "%.0f", seconds);
  // The second of the take-over, then "-n" for the n-th report in that second: the names earlier
  // versions wrote and read.
  return [stem = std::string(base)](int n) { return n == 0 ? stem : stem + "-" + std::to_string(n); };
}

void BCCrashes::handleLatestCrashReport() {
  // The marker an earlier version left around its take-over says nothing about the reports now:
  // a launch that died while copying one never read it.
  removeAnalyzerFile();
  // The launch takes over the first few itself (the previous run's crash, as a rule); any more (a
  // crash loop's, or a thousand planted) are left to the processing pass, off the launch's way:
  // each costs a copy made durable on disk.
  auto pending = pmCrashReporter_->pendingCrashReportPaths();
  if (pending.size() > kTakeOversAtLaunch) {
    pending.resize(kTakeOversAtLaunch);
    reportsLeftWithEngine_ = true;
  }
  takeOverCrashReports(pending);
  BCLogDebug(kLogTag, "The crash reports of the last session are taken over.");
}

void BCCrashes::takeOverCrashReports(const std::vector<std::string>& enginePaths) {
  std::vector<BCErrorReportPtr> taken;
  for (const auto& path : enginePaths) {
    // The process is ending: what is not taken over stays with the engine for the next launch.
    if (processExiting_) break;
    takeOverCrashReport(path, taken);
  }
  forgetRecordsOfGoneReports();
  if (taken.empty()) return;
  {
    std::lock_guard hold(lock());
    lastSessionCrashReport_ = taken.back();
  }
  BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(taken);
}

void BCCrashes::takeOverCrashReport(const std::string& enginePath, std::vector<BCErrorReportPtr>& taken) {
  const std::string name = reportFileName(enginePath);
  BCLogVerbose(kLogTag, "Taking over crash report " + name + ".");
  // Held until this launch is done with the report: a copy of the program launching at the same
  // time (another display) passes it by instead of sending it too, and a launch killed meanwhile
  // leaves it to the next one.
  const platform::UniqueFd claim(pm_report_file_claim(enginePath.c_str()));
  const int claimProblem = claim ? 0 : errno;
  if (!claim) {
    if (claimProblem == EWOULDBLOCK) {
      BCLogDebug(kLogTag,
                 "Crash report " + name + " is taken over by another launch or still written; it is left to it.");
      return;
    }
    if (claimProblem == ENOENT) return;
    // Anything else (no regular file, an open that fails): the read below says what it is.
  }
  auto data = claim ? platform::readOpenRegularFile(claim.get(), enginePath, BCCrashReportFiles::kMaxReportFileBytes)
                    : pmCrashReporter_->readPendingCrashReport(enginePath);
  if (!data) {
    switch (platform::readProblem(data.error())) {
      case platform::FileReadProblem::Missing: return;  // another copy of the program took it meanwhile
      case platform::FileReadProblem::SymbolicLink:
      case platform::FileReadProblem::NotRegular:
      case platform::FileReadProblem::TooLarge:
        setAsideEnginesReport(enginePath, "A crash report cannot be read: " + data.error().description);
        return;
      default: readFailed(enginePath, data.error().description); return;
    }
  }
  if (const std::string unread = unreadCountComponent(enginePath); BCUtility::fileExistsForPathComponent(unread))
    BCUtility::deleteItemForPathComponent(unread);
  if (data->empty()) {
    setAsideEnginesReport(enginePath, "A crash report is empty");
    return;
  }
  const std::string digest = platform::sha256Hex(*data);
  if (takenOverReportDigest(enginePath) == digest) {
    // Taken over at an earlier launch whose removal failed: its copy was sent (or waits) already.
    BCLogDebug(kLogTag, "The crash report was taken over already; it is not sent again.");
    removeEnginesReport(enginePath, digest);
    return;
  }

  const auto names = crashFileNames();
  BCLogVerbose(kLogTag, "Saving crash report " + name + " as " + names(0) + ".");
  // Under a name where nothing stands, never replacing a file there (another launch's copy made in
  // the same second), and held from its first byte until this launch is done with it: another
  // launch processing the folder passes it by. The engine's file goes only once the copy is whole
  // on disk (a full or read-only data folder keeps it there for the next launch; a new crash does
  // not replace it).
  const auto folder = BCUtility::createDirectoryForPathComponent(crashesPathComponent_);
  auto saved = folder ? platform::writeNewFile(*folder, *data, names, kCrashFileNames)
                      : platform::Result<platform::NewFile>(platform::Error(
                            platform::kFileErrorDomain, ENOENT, "the crash reports' folder cannot be made"));
  if (!saved) {
    BCLogError(kLogTag, "Couldn't save crash report (" + saved.error().description +
                            "); it stays with the crash reporter for the next launch.");
    return;
  }
  const std::string copy = saved->path.filename().string();
  if (copy != names(0)) BCLogVerbose(kLogTag, "Crash report " + name + " is saved as " + copy + ".");
  removeEnginesReport(enginePath, digest);

  BCLogVerbose(kLogTag, "Decoding crash report " + copy + ".");
  // Under the guard of the processing that follows (a report that ends the process is met by two
  // launches at most); one that cannot be guarded now is decoded by that processing, or later.
  const std::string savedPath = saved->path.string();
  if (!takeReport(savedPath)) return;
  auto decoded = BCCrashReportFiles::decode(*data);
  if (!decoded) {
    BCLogWarning(kLogTag, "Couldn't parse crash report: " + decoded.error().description);
    keepReportAside(savedPath, "The crash report cannot be decoded");
    return;
  }
  // Put down until the processing pass takes it again: a launch that ends before that pass (in
  // the background, or quit at once) counts nothing against the report.
  putReportDown(savedPath);
  taken.push_back(decoded->errorReport);
  // Processing sends it from what was decoded here, under the same hold. Past a few held copies (a
  // backlog the engine kept) the copy is let go: the pass claims and decodes it again in its turn,
  // so the descriptors held do not grow with the backlog.
  std::lock_guard hold(lock());
  if (heldCrashFiles_.size() < kReportsHeldAtOnce)
    heldCrashFiles_[savedPath] = HeldCrashFile{std::move(saved->held), std::move(*decoded)};
}

void BCCrashes::readFailed(const std::string& enginePath, const std::string& why) {
  const std::string component = unreadCountComponent(enginePath);
  const auto counter = BCUtility::fullURLForPathComponent(component);
  const int failed = (counter ? BCCrashReportFiles::countIn(*counter) : 0) + 1;
  if (failed >= kReadAttempts) {
    setAsideEnginesReport(enginePath, "A crash report could not be read at " + std::to_string(failed) +
                                          " launches in a row (" + why + ")");
    if (BCUtility::fileExistsForPathComponent(component)) BCUtility::deleteItemForPathComponent(component);
    return;
  }
  BCLogError(kLogTag, "Couldn't load crash report: " + why + "; it stays with the crash reporter for the next launch.");
  if (counter) BCCrashReportFiles::writeCount(*counter, failed);
}

void BCCrashes::setAsideEnginesReport(const std::string& enginePath, const std::string& why) {
  if (auto aside = BCCrashesUtil::moveAside(enginePath)) {
    BCLogError(kLogTag, why + "; it is kept as " + aside->string() + ".");
    return;
  }
  // Never deleted: a later launch, in a folder that can be written again, keeps it aside.
  BCLogError(kLogTag, why + "; it cannot be moved aside and stays where it is.");
}

void BCCrashes::removeEnginesReport(const std::string& enginePath, const std::string& digest) {
  BCLogVerbose(kLogTag, "Removing crash report " + reportFileName(enginePath) + " from the crash reporter's folder.");
  if (pmCrashReporter_->purgePendingCrashReport(enginePath)) {
    forgetTakenOverReport(enginePath);
    return;
  }
  // The engine's folder cannot be written: the report stays there, and the service remembers
  // that it has it, so the next launches do not take it (and send it) again.
  BCLogVerbose(kLogTag, "Recording crash report " + reportFileName(enginePath) + " as taken over.");
  rememberTakenOverReport(enginePath, digest);
}

void BCCrashes::dropPendingCrashReport() {
  for (const auto& path : pmCrashReporter_->pendingCrashReportPaths()) {
    if (pmCrashReporter_->purgePendingCrashReport(path)) {
      forgetTakenOverReport(path);
      continue;
    }
    // Where the engine's folder cannot be written, the report is remembered as dealt with instead.
    if (auto data = pmCrashReporter_->readPendingCrashReport(path))
      rememberTakenOverReport(path, platform::sha256Hex(*data));
  }
}

std::string BCCrashes::takenOverRecordComponent(const std::string& enginePath) const {
  const std::string name = reportFileName(enginePath);
  // The usual name keeps the record's first name, which earlier versions wrote.
  if (name == kPMCrashReporterUsualReportName) return crashesPathComponent_ + "/" + kTakenOverFilename;
  return crashesPathComponent_ + "/" + kTakenOverFilename + "-" + name;
}

std::string BCCrashes::unreadCountComponent(const std::string& enginePath) const {
  return crashesPathComponent_ + "/" + kUnreadFilenamePrefix + reportFileName(enginePath);
}

std::optional<std::string> BCCrashes::takenOverReportDigest(const std::string& enginePath) {
  const auto record = BCUtility::fullURLForPathComponent(takenOverRecordComponent(enginePath));
  return record ? BCCrashReportFiles::readDigest(*record) : std::nullopt;
}

void BCCrashes::rememberTakenOverReport(const std::string& enginePath, const std::string& digest) {
  if (takenOverReportDigest(enginePath) == digest) return;
  BCUtility::createFileAtPathComponent(takenOverRecordComponent(enginePath), BCData(digest.begin(), digest.end()), true,
                                       true);
}

void BCCrashes::forgetTakenOverReport(const std::string& enginePath) {
  const std::string component = takenOverRecordComponent(enginePath);
  if (BCUtility::fileExistsForPathComponent(component)) BCUtility::deleteItemForPathComponent(component);
}

void BCCrashes::forgetRecordsOfGoneReports() {
  auto entries = BCUtility::contentsOfDirectory(crashesPathComponent_, {});
  if (!entries) return;
  const std::string recordPrefix = std::string(kTakenOverFilename) + "-";
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    std::string engineName;
    if (name == kTakenOverFilename)
      engineName = kPMCrashReporterUsualReportName;
    else if (name.rfind(recordPrefix, 0) == 0)
      engineName = name.substr(recordPrefix.size());
    else if (name.rfind(kUnreadFilenamePrefix, 0) == 0)
      engineName = name.substr(std::string(kUnreadFilenamePrefix).size());
    else
      continue;
    std::error_code ec;
    const fs::path engineFile = fs::path(pmCrashReporter_->crashReportDirectory()) / engineName;
    if (fs::symlink_status(engineFile, ec).type() == fs::file_type::not_found)
      BCUtility::deleteItemForPathComponent(crashesPathComponent_ + "/" + name);
  }
}
