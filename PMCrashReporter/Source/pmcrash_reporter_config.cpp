/*
 * Reads the kernel's release and one process's kernel entry into the info objects used at
 * start-up. parseRelease reads up to three dot-separated decimal numbers from the text that
 * currentHostInfo gets from uname. initWithProcessID copies a process entry and keeps only the
 * valid UTF-8 prefix of its short name; currentProcessInfo applies it to the calling process.
 */
#include "PMCrashReporter/Source/pmcrash_reporter_config.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "platform/app/system_log.h"
#include "platform/crash/pm_process_facts.h"

PMCrashHostInfoVersion BCPMCrashHostInfo::parseRelease(const std::string& release) {
  PMCrashHostInfoVersion version;
  uint64_t* parts[3] = {&version.major, &version.minor, &version.revision};
  const char* cursor = release.c_str();
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      // For "6.1.0-13-amd64": 6, then ".1", then ".0", and the loop ends with the cursor at "-13",
      // which is ignored. For "6.1", the third pass finds the terminator instead of '.', logs a
      // warning and leaves revision at 0.
      if (*cursor != '.') goto bad_format;
      cursor++;
    }
    // A digit is required here, so strtoull cannot skip whitespace or accept a sign.
    if (*cursor < '0' || *cursor > '9') goto bad_format;
    char* end = nullptr;
    *parts[i] = strtoull(cursor, &end, 10);
    cursor = end;
  }
  return version;
bad_format:
  platform::systemLog(platform::SystemLogPriority::Warning, "PMCrashReporter",
                      "Unexpected kern.osrelease string format: " + release);
  // Numbers read before the bad character are kept.
  return version;
}

std::shared_ptr<BCPMCrashHostInfo> BCPMCrashHostInfo::currentHostInfo() {
  struct utsname uts;
  if (uname(&uts) != 0) {
    platform::systemLog(
        platform::SystemLogPriority::Error, "PMCrashReporter",
        std::string("Failed to fetch kern.osrelease value ") + std::to_string(errno) + ": " + strerror(errno));
    return nullptr;
  }
  auto info = std::make_shared<BCPMCrashHostInfo>();
  info->version_ = parseRelease(uts.release);
  return info;
}

std::shared_ptr<BCPMCrashProcessInfo> BCPMCrashProcessInfo::currentProcessInfo() { return initWithProcessID(getpid()); }

std::shared_ptr<BCPMCrashProcessInfo> BCPMCrashProcessInfo::initWithProcessID(pid_t pid) {
  pm_process_entry entry;
  if (!pm_process_entry_read(pid, &entry)) {
    // Any failure returns null; only a failure with an errno other than ENOENT is logged.
    if (errno != ENOENT)
      platform::systemLog(platform::SystemLogPriority::Error, "PMCrashReporter",
                          "Unexpected sysctl error " + std::to_string(errno) + ": " + strerror(errno));
    return nullptr;
  }
  auto info = std::make_shared<BCPMCrashProcessInfo>();
  info->processID_ = entry.pid;
  info->parentProcessID_ = entry.parent_pid;
  info->startTime_ = {entry.start_seconds, entry.start_microseconds};
  info->traced_ = entry.traced;
  const size_t valid =
      BCpmcrash_sysctl_valid_utf8_bytes_max(reinterpret_cast<const uint8_t*>(entry.name), entry.name_length);
  // With zero valid bytes the name stays unset rather than empty.
  if (valid == 0)
    platform::systemLog(platform::SystemLogPriority::Warning, "PMCrashReporter",
                        "Failed to decode p_comm for pid=" + std::to_string(pid) + " as UTF-8!");
  else
    info->processName_ = std::string(entry.name, valid);
  return info;
}
