#include "platform/app/move_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

namespace platform {
namespace {

// Renames without replacing what is there; a file system that cannot promise that gets a look
// first.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  std::error_code ec;
  if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // The entry itself moves: a link stays a link, a FIFO is never opened.
  for (int n = 1; n < 100; ++n) {
    std::filesystem::path aside = file;
    aside += std::string(".corrupt-") + stamp;
    if (n > 1) aside += "-" + std::to_string(n);
    const int err = renameNoReplace(file, aside);
    if (err == 0) return aside;
    if (err != EEXIST) return fileError("cannot move aside", file.string(), err);
  }
  return fileError("cannot move aside", file.string(), EEXIST);
}

bool isMovedAside(std::string_view name) { return name.find(".corrupt-") != std::string_view::npos; }

}  // namespace platform
