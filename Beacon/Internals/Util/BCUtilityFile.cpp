// Files of the telemetry, all under one directory of its own:
// $XDG_DATA_HOME/<bundle identifier>/io.beacon. Callers name items by a path relative to it.
#include <algorithm>
#include <mutex>
#include <system_error>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/file_io.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBeaconDirectoryName = "io.beacon";

// Serialised operations never overlap; recursive so that one may call another (or the
// directory lookup) on the same thread.
std::recursive_mutex& fileLock() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static auto* const lock = new std::recursive_mutex();
  return *lock;
}

struct DirectoryCache {
  std::mutex lock;
  std::optional<fs::path> directory;
};

DirectoryCache& directoryCache() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static DirectoryCache* const cache = new DirectoryCache();
  return *cache;
}

// The absolute path of a relative one, or nullopt (logged) for a path that is absolute or
// climbs out of the telemetry directory: callers' paths must never reach other files.
std::optional<fs::path> resolve(const std::string& pathComponent) {
  fs::path relative(pathComponent);
  bool escapes = relative.has_root_path();
  int depth = 0;
  for (const fs::path& part : relative) {
    if (part == "..") {
      if (--depth < 0) escapes = true;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  if (escapes) {
    BCLogError(kBCLogTag, "Refusing path \"" + pathComponent +
                              "\": it must be relative to the telemetry directory and stay in it");
    return std::nullopt;
  }
  fs::path full = (BCUtility::beaconDirectoryURL() / relative).lexically_normal();
  if (!full.has_filename()) full = full.parent_path();  // "dir/." normalises to "dir/"
  return full;
}

}  // namespace

fs::path BCUtility::beaconDirectoryURL() {
  DirectoryCache& cache = directoryCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (!cache.directory) {
    fs::path directory =
        platform::userDataDirectory() / platform::AppIdentity::main().bundleIdentifier / kBeaconDirectoryName;
    createDirectoryAtURL(directory);  // logs its own failure; later writes report theirs
    cache.directory = directory;
  }
  return *cache.directory;
}

void BCUtility::resetBeaconDirectoryForTesting() {
  std::lock_guard<std::mutex> guard(directoryCache().lock);
  directoryCache().directory.reset();
}

std::optional<fs::path> BCUtility::fullURLForPathComponent(const std::optional<std::string>& pathComponent) {
  if (!pathComponent) return std::nullopt;
  return resolve(*pathComponent);
}

std::optional<fs::path> BCUtility::createFileAtPathComponent(const std::optional<std::string>& pathComponent,
                                                             const std::optional<BCData>& data, bool atomically,
                                                             bool forceOverwrite) {
  if (!pathComponent) return std::nullopt;
  std::lock_guard<std::recursive_mutex> guard(fileLock());
  std::optional<fs::path> url = resolve(*pathComponent);
  if (!url) return std::nullopt;
  std::error_code ec;
  if (!forceOverwrite && fs::exists(*url, ec)) return url;
  if (url->has_parent_path()) createDirectoryAtURL(url->parent_path());
  platform::Result<void> written = platform::writeFile(*url, data ? *data : BCData{}, atomically);
  if (!written) {
    BCLogError(kBCLogTag, "Couldn't create new file at path " + url->string() + ": " + written.errorMessage());
    return std::nullopt;
  }
  return url;
}

bool BCUtility::deleteItemForPathComponent(const std::optional<std::string>& pathComponent) {
  if (!pathComponent) return false;
  std::lock_guard<std::recursive_mutex> guard(fileLock());
  std::optional<fs::path> url = resolve(*pathComponent);
  if (!url) return false;
  if (*url == beaconDirectoryURL()) {
    BCLogError(kBCLogTag, "Refusing to remove the telemetry directory itself");
    return false;
  }
  return deleteFileAtURL(url);
}

bool BCUtility::deleteFileAtURL(const std::optional<fs::path>& url) {
  if (!url) return false;
  std::lock_guard<std::recursive_mutex> guard(fileLock());
  std::error_code ec;
  // A folder goes with its contents, as the file manager's removal does.
  std::uintmax_t removed = fs::remove_all(*url, ec);
  if (ec || removed == 0) {
    std::string reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    BCLogDebug(kBCLogTag, "Couldn't remove item at " + url->string() + ": " + reason);
    return false;
  }
  return true;
}

std::optional<fs::path> BCUtility::createDirectoryForPathComponent(const std::optional<std::string>& pathComponent) {
  if (!pathComponent) return std::nullopt;
  std::lock_guard<std::recursive_mutex> guard(fileLock());
  std::optional<fs::path> url = resolve(*pathComponent);
  if (!url || !createDirectoryAtURL(*url)) return std::nullopt;
  return url;
}

std::optional<BCData> BCUtility::loadDataForPathComponent(const std::optional<std::string>& pathComponent) {
  if (!pathComponent) return std::nullopt;
  std::lock_guard<std::recursive_mutex> guard(fileLock());
  std::optional<fs::path> url = resolve(*pathComponent);
  if (!url) return std::nullopt;
  return platform::readFile(*url).asOptional();  // a missing file answers none, quietly
}

std::optional<std::vector<fs::path>> BCUtility::contentsOfDirectory(
    const std::optional<std::string>& subDirectory, const std::vector<std::string>& /*propertiesForKeys*/) {
  if (!subDirectory || subDirectory->empty()) return std::nullopt;
  std::lock_guard<std::recursive_mutex> guard(fileLock());
  std::optional<fs::path> folder = resolve(*subDirectory);
  if (!folder) return std::nullopt;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    BCLogDebug(kBCLogTag, "Couldn't get files in the directory \"" + *subDirectory + "\": " + ec.message());
    return std::nullopt;
  }
  std::sort(entries.begin(), entries.end());  // a stable order for callers and tests
  return entries;
}

bool BCUtility::fileExistsForPathComponent(const std::optional<std::string>& pathComponent) {
  if (!pathComponent) return false;
  std::optional<fs::path> url = resolve(*pathComponent);
  std::error_code ec;
  return url && fs::exists(*url, ec);
}

bool BCUtility::createDirectoryAtURL(const std::optional<fs::path>& url) {
  if (!url) return false;
  platform::Result<void> made = platform::createDirectories(*url, 0700);
  if (!made) {
    BCLogError(kBCLogTag, "Couldn't create directory at " + url->string() + ": " + made.errorMessage());
    return false;
  }
  disableBackupForDirectoryURL(url);
  return true;
}

bool BCUtility::disableBackupForDirectoryURL(const std::optional<fs::path>& url) {
  // There is no backup-exclusion flag on this platform; the folder is left as it is.
  if (!url) {
    BCLogError(kBCLogTag, "Error excluding (null) from backup: no URL");
    return false;
  }
  return true;
}
