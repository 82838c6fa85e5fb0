/*
 * Keeps wrapper exceptions as archived files in the wrapper exceptions directory, one per base
 * file name, with an in-memory cache keyed by incident identifier in front of lookups by UUID. A
 * save made at crash time goes to kLastSavedFilename. At the next launch
 * correlateLastSavedWrapperExceptionToReport loads and deletes that file, finds the first report
 * with the same process identifier, and stores the exception under that report's incident
 * identifier, both in the cache and on disk. The cache and cacheMutex are shared by every method
 * that reads or changes the cache.
 */
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"

namespace {

std::mutex cacheMutex;
// A function-local static is created on its first call, so it exists before any use whatever the
// order of static initialisation. Each shown access holds cacheMutex.
std::map<std::string, BCWrapperExceptionPtr>& cache() {
  static std::map<std::string, BCWrapperExceptionPtr> entries;
  return entries;
}

// Names come from report identifiers; anything that could leave the directory is refused.
bool isPlainName(const std::string& name) {
  // For example "", "..", and "a/b" are refused, while "ABC-123" passes. Because a passing name
  // has no '/', pathFor stays one level inside the directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string pathFor(const std::string& name) { return BCCrashesUtil::wrapperExceptionsDir() + "/" + name; }

}  // namespace

void BCWrapperExceptionManager::saveWrapperException(const BCWrapperException& exception) {
  saveWrapperException(exception, kLastSavedFilename);
}

void BCWrapperExceptionManager::saveWrapperException(const BCWrapperException& exception,
                                                     const std::string& baseFilename) {
  // A refused name and an exception the archiver cannot encode are both dropped without a log.
  if (!isPlainName(baseFilename)) return;
  auto bytes = platform::KeyedArchiver::archive(exception);
  if (!bytes) return;
  BCUtility::createFileAtPathComponent(pathFor(baseFilename), *bytes, true, true);
}

BCWrapperExceptionPtr BCWrapperExceptionManager::loadWrapperExceptionWithBaseFilename(const std::string& name) {
  BCCrashesModelClasses::registerAll();
  std::optional<BCData> data;
  // A refused name leaves data empty, so it takes the same error path as a missing or unreadable
  // file.
  if (isPlainName(name)) data = BCUtility::loadDataForPathComponent(pathFor(name));
  if (data) {
    auto decoded = platform::KeyedUnarchiver::unarchive<BCWrapperException>(*data);
    if (decoded) return *decoded;
  }
  // Every failure (refused name, missing file, failed decode) logs and then deletes the file, so a
  // bad file is not decoded again on a later load.
  BCLogError("BeaconCrashes", "Could not read exception data stored on disk with file name " + name);
  deleteWrapperExceptionWithBaseFilename(name);
  return nullptr;
}

void BCWrapperExceptionManager::deleteWrapperExceptionWithBaseFilename(const std::string& name) {
  if (!isPlainName(name)) return;
  // Most crashes have no wrapper exception: a file that is not there is nothing to remove, and
  // nothing to report.
  const auto url = BCUtility::fullURLForPathComponent(pathFor(name));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and is
  // removed. Any error other than not-found comes back as another type and falls through to the
  // delete.
  if (!url || std::filesystem::symlink_status(*url, ec).type() == std::filesystem::file_type::not_found) return;
  BCUtility::deleteItemForPathComponent(pathFor(name));
}

BCWrapperExceptionPtr BCWrapperExceptionManager::loadWrapperExceptionWithUUIDString(const std::string& uuid) {
  {
    std::lock_guard lock(cacheMutex);
    // A hit returns without touching disk. The lock is released before the file fallback, so disk
    // reads are not serialised.
    if (auto found = cache().find(uuid); found != cache().end()) return found->second;
  }
  // A miss with no file on disk also logs an error and attempts a delete.
  return loadWrapperExceptionWithBaseFilename(uuid);
}

void BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(const std::string& uuid) {
  // Only the file is removed; any cache entry for the same UUID stays.
  deleteWrapperExceptionWithBaseFilename(uuid);
}

void BCWrapperExceptionManager::deleteAllWrapperExceptions() {
  BCUtility::deleteItemForPathComponent(BCCrashesUtil::wrapperExceptionsDir());
  // The next save creates the directory again.
  BCCrashesUtil::resetDirectory();
}

void BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(
    const std::vector<BCErrorReportPtr>& reports) {
  // Checking first keeps the usual no-file case away from the error log and delete in the load
  // path.
  if (!BCUtility::fileExistsForPathComponent(pathFor(kLastSavedFilename))) return;
  auto saved = loadWrapperExceptionWithBaseFilename(kLastSavedFilename);
  if (!saved) return;
  // The file is deleted before matching, so an exception that matches no report is discarded.
  deleteWrapperExceptionWithBaseFilename(kLastSavedFilename);
  for (const auto& report : reports) {
    if (!report || !saved->processId || report->appProcessIdentifier() != static_cast<std::uint64_t>(*saved->processId))
      continue;
    // A matching report without an incident identifier ends the search; later reports are not
    // tried.
    if (!report->incidentIdentifier()) return;
    {
      std::lock_guard lock(cacheMutex);
      // Only the first matching report receives the exception.
      cache()[*report->incidentIdentifier()] = saved;
    }
    saveWrapperException(*saved, *report->incidentIdentifier());
    return;
  }
}

void BCWrapperExceptionManager::resetCacheForTesting() {
  std::lock_guard lock(cacheMutex);
  cache().clear();
}
