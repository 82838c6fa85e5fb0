/*
 * Answers the crash service's three directory names and creates each directory through BCUtility
 * the first time it is asked for after a reset. Moved-aside naming is forwarded to the platform
 * helpers.
 */
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"

#include <atomic>

#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/move_aside.h"

namespace {

std::atomic<bool> crashesCreated{false}, logBufferCreated{false}, wrapperCreated{false};

std::string ensure(std::atomic<bool>& created, const char* name) {
  // exchange sets the flag and answers its old value, so only the first caller since a reset
  // creates the directory. Every caller gets the name back whether or not the creation succeeded.
  if (!created.exchange(true)) BCUtility::createDirectoryForPathComponent(std::string(name));
  return name;
}

}  // namespace

std::string BCCrashesUtil::crashesDir() { return ensure(crashesCreated, "crashes"); }
std::string BCCrashesUtil::logBufferDir() { return ensure(logBufferCreated, "crasheslogbuffer"); }
std::string BCCrashesUtil::wrapperExceptionsDir() { return ensure(wrapperCreated, "crasheswrapperexceptions"); }

void BCCrashesUtil::resetDirectory() {
  // Clearing the flags makes the next call of each accessor create its directory again.
  crashesCreated = false;
  logBufferCreated = false;
  wrapperCreated = false;
}

std::optional<std::filesystem::path> BCCrashesUtil::moveAside(const std::filesystem::path& file) {
  return platform::moveAside(file).asOptional();
}

bool BCCrashesUtil::isMovedAside(const std::string& name) { return platform::isMovedAside(name); }
