/*
 * Moves an item into the home Trash. It normalizes the path, makes files/ and info/ with
 * owner-only access on the Trash folder, then tries the names base, base.2, base.3 and so on. For
 * each name it first writes and syncs the .trashinfo, then renames the item into files/. The info
 * file is removed again when the name is taken or the rename fails.
 */
#include "platform/app/trash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/app/directories.h"
#include "platform/app/unique_fd.h"
#include "platform/text/percent_encoding.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  // Local time without a zone offset: 19 characters, well inside the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

}  // namespace

fs::path homeTrashDirectory() { return userDataDirectory() / "Trash"; }

Result<fs::path> moveItemToTrash(const fs::path& given) {
  std::error_code ec;
  const fs::path path = fs::absolute(given, ec).lexically_normal();
  if (ec || !fs::exists(fs::symlink_status(path, ec))) {
    return Error(kFileErrorDomain, ENOENT, "no such item: " + given.string());
  }
  const fs::path trash = homeTrashDirectory();
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  fs::permissions(trash, fs::perms::owner_all, fs::perm_options::replace, ec);

  std::string base = path.filename().string();
  // A path ending in a separator, such as "/a/b/", has an empty filename, so the parent's "b" is
  // used.
  if (base.empty()) base = path.parent_path().filename().string();
  // The info file is made first and exclusively: it reserves the name against another trasher.
  for (int n = 1; n < 10000; ++n) {
    // The first attempt takes the bare name, and later ones append ".2" up to ".9999".
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path info = trash / "info" / (name + ".trashinfo");
    UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      const int err = errno;
      return Error(kFileErrorDomain, err, info.string() + ": " + std::strerror(err));
    }
    const std::string text =
        "[Trash Info]\nPath=" + percentEncoded(path.string(), "/") + "\nDeletionDate=" + localTimeText() + "\n";
    const bool written =
        ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
    fd.reset();
    const fs::path target = trash / "files" / name;
    // A files/ entry that has no matching info file keeps its name, which is skipped rather than
    // reused.
    if (!written || fs::exists(fs::symlink_status(target, ec))) {
      fs::remove(info, ec);
      if (!written) {
        return Error(kFileErrorDomain, EIO, info.string() + ": could not be written");
      }
      continue;
    }
    // rename works only within one file system, so an item elsewhere fails with EXDEV, which is
    // reported in words.
    if (::rename(path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      fs::remove(info, ec);
      return Error(kFileErrorDomain, err,
                   path.string() + ": " +
                       (err == EXDEV ? std::string("lies on another file system than the Trash") : std::strerror(err)));
    }
    return target;
  }
  return Error(kFileErrorDomain, EEXIST, "no free name in the Trash for " + base);
}

}  // namespace platform
