#include "platform/app/move_aside.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/app/name_without_replacing.h"

namespace platform {
namespace {

// The last name this process gave, so that many files moved aside at one name within one second
// (or one clock second) take the next number at once instead of trying every taken one again.
struct LastAside {
  std::mutex mutex;
  std::string base;
  unsigned long long number = 0;
};

LastAside& lastAside() {
  static LastAside* const last = new LastAside;  // never destroyed: usable while the process exits
  return *last;
}

}  // namespace

Result<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::filesystem::path base = file;
  base += std::string(".corrupt-") + stamp;
  unsigned long long first = 1;
  {
    LastAside& last = lastAside();
    std::lock_guard hold(last.mutex);
    if (last.base == base.string()) first = last.number + 1;
  }
  // The numbers never run out: each try either takes a name no entry has or meets one that is
  // there, and the names taken are finite.
  for (unsigned long long n = first;; ++n) {
    std::filesystem::path aside = base;
    if (n > 1) aside += "-" + std::to_string(n);
    const auto named = nameWithoutReplacing(file, aside);
    const int err = named ? 0 : static_cast<int>(named.error().code);
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err != 0) return fileError("cannot move aside", file.string(), err);
    LastAside& last = lastAside();
    std::lock_guard hold(last.mutex);
    last.base = base.string();
    last.number = n;
    return aside;
  }
}

bool isMovedAside(std::string_view name) { return name.find(".corrupt-") != std::string_view::npos; }

}  // namespace platform
