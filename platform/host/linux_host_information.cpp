// The real machine's facts on Linux.

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/host/host_information.h"

namespace platform {
namespace {

// A function-local static, built on first use, so it exists before any caller at startup; it
// guards the provider shared by setMainScreenProvider and mainScreen.
std::mutex& screenMutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty until setMainScreenProvider installs one; only touched while screenMutex() is held.
std::function<std::optional<ScreenInfo>()>& screenProvider() {
  static std::function<std::optional<ScreenInfo>()> provider;
  return provider;
}

// The first line of a small text file, trimmed; none when the file is missing or blank.
std::optional<std::string> firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  // Trailing blanks and carriage returns were cut above; a line made only of blanks leaves no
  // start and gives none.
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::nullopt;
  return line.substr(start);
}

std::optional<std::string> osReleaseValue(const std::string& key) {
  // The second file is read only when the first cannot be opened: a first file that opens but
  // lacks the key ends the search with none.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      // The match needs "KEY=" at the start of the line, so the key "NAME" does not match a
      // PRETTY_NAME line.
      if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
      std::string value = line.substr(key.size() + 1);
      // Quotes are stripped only when both ends carry the same quote character;
      // PRETTY_NAME="Example 1" gives Example 1, while a lone quote stays.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (value.empty()) return std::nullopt;
      return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

class LinuxHostInformation final : public HostInformation {
 public:
  std::optional<std::string> machineModel() const override {
    if (auto product = firstLine("/sys/class/dmi/id/product_name")) return product;
    struct utsname names {};
    // Without a firmware product name, the uname machine field (the hardware architecture) stands
    // in.
    if (uname(&names) != 0) return std::nullopt;
    return std::string(names.machine);
  }

  std::optional<std::string> machineVendor() const override { return firstLine("/sys/class/dmi/id/sys_vendor"); }

  std::string osName() const override { return "Linux"; }

  std::optional<std::string> osVersion() const override {
    struct utsname names {};
    if (uname(&names) != 0) return std::nullopt;
    long major = 0, minor = 0, patch = 0;
    // Releases read "6.1.0-18-amd64" or "6.18.44-fc"; a missing part counts as 0.
    int found = std::sscanf(names.release, "%ld.%ld.%ld", &major, &minor, &patch);
    // A release that does not begin with a number gives none; "6.1.0-18-amd64" gives "6.1.0", and
    // "5.4" gives "5.4.0".
    if (found < 1) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "%ld.%ld.%ld", major, minor, found >= 3 ? patch : 0L);
    return std::string(text);
  }

  std::optional<std::string> osBuild() const override {
    struct utsname names {};
    if (uname(&names) != 0) return std::nullopt;
    std::string build = names.release;
    // For example "6.1.0-18-amd64; Example Linux 1"; without a PRETTY_NAME value the release
    // stands alone.
    if (auto pretty = osReleaseValue("PRETTY_NAME")) build += "; " + *pretty;
    return build;
  }

  std::vector<std::string> preferredLanguages() const override {
    std::vector<std::string> languages;
    // LANGUAGE is the user's ordered list; it counts only when a locale is set at all, as in
    // the C library's own message lookup.
    auto current = currentLocaleName();
    if (auto list = nonEmptyEnv("LANGUAGE"); list && current != "C" && current != "POSIX") {
      std::stringstream in(*list);
      std::string entry;
      while (std::getline(in, entry, ':'))
        if (!entry.empty()) languages.push_back(entry);
    }
    // Reached when LANGUAGE is unset, made only of colons, or the locale is C or POSIX; the
    // fallback adds at most one name, and none when all three variables are empty.
    if (languages.empty()) {
      if (auto messages = nonEmptyEnv("LC_ALL"))
        languages.push_back(*messages);
      else if (auto lcMessages = nonEmptyEnv("LC_MESSAGES"))
        languages.push_back(*lcMessages);
      else if (auto lang = nonEmptyEnv("LANG"))
        languages.push_back(*lang);
    }
    return languages;
  }

  std::string currentLocaleName() const override {
    // The first non-empty variable wins, so LC_ALL overrides LC_CTYPE, which overrides LANG.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
      if (auto value = nonEmptyEnv(name)) return *value;
    return "C";
  }

  long timeZoneOffsetSeconds() const override {
    // localtime_r alone reads TZ only once per process; tzset picks up a changed zone.
    tzset();
    std::time_t now = std::time(nullptr);
    struct tm local {};
    // A failed conversion reads as UTC; tm_gmtoff already includes daylight saving in effect now.
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  }

  std::optional<ScreenInfo> mainScreen() const override {
    // The provider is copied under the lock and called after it is released, so a provider that
    // blocks or installs a new provider cannot deadlock here.
    std::function<std::optional<ScreenInfo>()> provider;
    {
      std::lock_guard<std::mutex> lock(screenMutex());
      provider = screenProvider();
    }
    if (!provider) return std::nullopt;
    return provider();
  }
};

}  // namespace

std::shared_ptr<HostInformation> HostInformation::system() {
  // Never destroyed: other threads still describe the machine while static objects go at exit.
  static auto* const host = new std::shared_ptr<HostInformation>(std::make_shared<LinuxHostInformation>());
  return *host;
}

void setMainScreenProvider(std::function<std::optional<ScreenInfo>()> provider) {
  std::lock_guard<std::mutex> lock(screenMutex());
  // Installing an empty function makes mainScreen answer none again.
  screenProvider() = std::move(provider);
}

}  // namespace platform
