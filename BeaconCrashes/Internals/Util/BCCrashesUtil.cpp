#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"

#include <atomic>
#include <ctime>

#include "Beacon/Internals/Util/BCUtility.h"

namespace {

std::atomic<bool> crashesCreated{false}, logBufferCreated{false}, wrapperCreated{false};

std::string ensure(std::atomic<bool>& created, const char* name) {
  if (!created.exchange(true)) BCUtility::createDirectoryForPathComponent(std::string(name));
  return name;
}

}  // namespace

std::string BCCrashesUtil::crashesDir() { return ensure(crashesCreated, "crashes"); }
std::string BCCrashesUtil::logBufferDir() { return ensure(logBufferCreated, "crasheslogbuffer"); }
std::string BCCrashesUtil::wrapperExceptionsDir() { return ensure(wrapperCreated, "crasheswrapperexceptions"); }

void BCCrashesUtil::resetDirectory() {
  crashesCreated = false;
  logBufferCreated = false;
  wrapperCreated = false;
}

std::optional<std::filesystem::path> BCCrashesUtil::moveAside(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::error_code ec;
  std::filesystem::path aside = file;
  aside += std::string(".corrupt-") + stamp;
  for (int n = 2; std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found; ++n) {
    if (n >= 100) return std::nullopt;
    aside = file;
    aside += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
  }
  // rename() moves the entry itself: a link stays a link, a FIFO is never opened.
  std::filesystem::rename(file, aside, ec);
  if (ec) return std::nullopt;
  return aside;
}

bool BCCrashesUtil::isMovedAside(const std::string& name) { return name.find(".corrupt-") != std::string::npos; }
