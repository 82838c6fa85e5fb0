/*
 * Checks a user-given settings path before the store touches it, returning the path made absolute
 * and normalized, plus a problem text when the path is refused. A name that does not exist yet is
 * accepted. An existing entry must be a regular file whose first four bytes are the archive mark.
 */
#include "shell/settings_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A settings file is a keyed archive, whose bytes start with this mark.
constexpr char kArchiveMark[4] = {'K', 'X', 'A', 'R'};

// Tests are ordered by type; any type not listed gets the generic text.
std::string kindProblem(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a settings file";
  if (S_ISLNK(mode)) return "is a symbolic link; name the settings file itself";
  if (S_ISFIFO(mode)) return "is a named pipe (FIFO), not a settings file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a settings file";
  if (S_ISSOCK(mode)) return "is a socket, not a settings file";
  return "is not a regular file";
}

}  // namespace

SettingsPathCheck checkSettingsPath(const std::string& given) {
  SettingsPathCheck result;
  if (given.empty()) {
    result.problem = "an empty name names no file";
    return result;
  }
  std::error_code ec;
  // lexically_normal resolves "." and ".." as text only, so "a/../s" becomes the current folder
  // plus "s". A trailing slash leaves no filename, which the next check refuses.
  result.path = std::filesystem::absolute(given, ec).lexically_normal();
  if (ec) {
    result.problem = "cannot be made absolute (" + ec.message() + ")";
    return result;
  }
  if (!result.path.has_filename()) {
    result.problem = "names a folder, not a settings file";
    return result;
  }
  struct stat st {};
  // lstat is used so that a symbolic link is refused rather than followed.
  if (::lstat(result.path.c_str(), &st) != 0) {
    // The problem is left empty, which means accepted. Errors other than ENOENT, such as EACCES on
    // a parent folder, refuse the path.
    if (errno == ENOENT) return result;  // a new settings file
    result.problem = std::string("cannot be examined (") + std::strerror(errno) + ")";
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.problem = kindProblem(st.st_mode);
    return result;
  }
  // O_NOFOLLOW and O_NONBLOCK keep a link or a FIFO swapped in since the lstat from being followed
  // or blocking the open, and the fstat below re-checks the type of what was actually opened.
  const int fd = ::open(result.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.problem = std::string("cannot be read (") + std::strerror(errno) + ")";
    return result;
  }
  char head[sizeof kArchiveMark] = {};
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) {
    result.problem = kindProblem(st.st_mode);
  } else if (n == 0) {
    result.problem = "is an empty file, not a settings file";
  } else if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kArchiveMark, sizeof head) != 0) {
    result.problem = "is not a settings file (it holds something else; nothing was changed)";
  }
  return result;
}
