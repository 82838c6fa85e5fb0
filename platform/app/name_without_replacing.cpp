#include "platform/app/name_without_replacing.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {
namespace {

// What a file system answers when it has no rename without replacing: EINVAL for the flag it does
// not know (NFS, CIFS, FUSE), ENOSYS where the call itself is missing.
bool cannotRenameWithoutReplacing(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// What a file system answers when it has no hard links (vfat, some FUSE and CIFS mounts).
bool cannotLink(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Whether `fd` is what stands at `path` now, and is still named at all.
bool isAt(int fd, const std::filesystem::path& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

bool lockNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Copies what `in` holds to `out`; answers errno or 0.
int copyAll(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (const char* p = buffer; n > 0;) {
      const ssize_t written = ::write(out, p, static_cast<std::size_t>(n));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return errno;
      p += written;
      n -= written;
    }
  }
}

// Removes the old name once the new entry holds everything; when the old name cannot go, the new
// entry goes instead, so the move either happened or did not.
int removeOld(const std::filesystem::path& from, const std::filesystem::path& to, bool folder) {
  if ((folder ? ::rmdir(from.c_str()) : ::unlink(from.c_str())) == 0) return 0;
  const int err = errno;
  if (folder)
    ::rmdir(to.c_str());
  else
    ::unlink(to.c_str());
  return err;
}

int makeFileAnew(const std::filesystem::path& from, const std::filesystem::path& to, const struct stat& source,
                 UniqueFd& held) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!in || ::fstat(in.get(), &opened) != 0) return errno;
  if (opened.st_ino != source.st_ino || opened.st_dev != source.st_dev) return EAGAIN;  // replaced meanwhile
  // Mode 0 until whole: no other process opens it, or takes a part of it for the file.
  UniqueFd out(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0));
  if (!out) return errno;
  int err = lockNow(out.get()) ? 0 : EAGAIN;
  if (err == 0) err = copyAll(in.get(), out.get());
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (err == 0 && ::fchmod(out.get(), source.st_mode & 07777) != 0) err = errno;
  // Another process may have moved or removed the new file while it was being made: what stands at
  // the name now is not this one, and the old file stays.
  if (err == 0 && !isAt(out.get(), to)) return EEXIST;
  if (err == 0) err = removeOld(from, to, false);
  if (err != 0) {
    if (isAt(out.get(), to)) ::unlink(to.c_str());
    return err;
  }
  held = std::move(out);
  return 0;
}

int makeLinkAnew(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
  if (length < 0) return errno;
  if (static_cast<std::size_t>(length) >= target.size()) return ENAMETOOLONG;
  target.resize(static_cast<std::size_t>(length));
  if (::symlink(target.c_str(), to.c_str()) != 0) return errno;
  return removeOld(from, to, false);
}

int makeSpecialAnew(const std::filesystem::path& from, const std::filesystem::path& to, const struct stat& source) {
  if (::mknod(to.c_str(), source.st_mode & (S_IFMT | 07777), source.st_rdev) != 0) return errno;
  return removeOld(from, to, false);
}

std::vector<std::string> namesIn(const std::filesystem::path& folder, int& err) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    err = errno;
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  err = 0;
  return names;
}

int makeFolderAnew(const std::filesystem::path& from, const std::filesystem::path& to, const struct stat& source,
                   UniqueFd& held) {
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  UniqueFd folder(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Another process took the new folder in the instant after it was made (an empty folder no one
  // holds may be another's to clear): it is left to that process.
  if (!folder || !lockNow(folder.get()) || !isAt(folder.get(), to)) return EAGAIN;
  // Its owner's alone until whole, whatever the umask left of the mode it was made with (not 0, as
  // a file is: the entries must be moved into it).
  if (::fchmod(folder.get(), 0700) != 0) {
    const int err = errno;
    ::rmdir(to.c_str());
    return err;
  }
  // What is added to the old folder while it is emptied moves too; a folder that keeps filling
  // stays split between the two names, nothing lost.
  for (int round = 0; round < 8; ++round) {
    int err = 0;
    for (const auto& name : namesIn(from, err)) {
      auto moved = nameWithoutReplacing(from / name, to / name);
      if (!moved) return static_cast<int>(moved.error().code);
    }
    if (err != 0) return err;
    if (::rmdir(from.c_str()) == 0) {
      if (::fchmod(folder.get(), source.st_mode & 07777) != 0) return errno;
      held = std::move(folder);
      return 0;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  }
  return ENOTEMPTY;
}

}  // namespace

Result<UniqueFd> nameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto failure = [&](int err) -> Result<UniqueFd> { return fileError("cannot name", to.string(), err); };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return UniqueFd();
  if (const int err = errno; !cannotRenameWithoutReplacing(err)) return failure(err);
  // A folder cannot move into itself (the rename's own EINVAL): made anew, it would hold itself.
  if (const std::string inside = from.string() + "/"; to.string().compare(0, inside.size(), inside) == 0)
    return failure(EINVAL);
  struct stat source {};
  if (::lstat(from.c_str(), &source) != 0) return failure(errno);
  if (!S_ISDIR(source.st_mode)) {
    // Without AT_SYMLINK_FOLLOW (Linux's link() follows nothing) the link is to the entry itself.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (const int err = removeOld(from, to, false); err != 0) return failure(err);
      return UniqueFd();
    }
    if (const int err = errno; !cannotLink(err)) return failure(err);
  }
  UniqueFd held;
  int err = 0;
  if (S_ISDIR(source.st_mode))
    err = makeFolderAnew(from, to, source, held);
  else if (S_ISREG(source.st_mode))
    err = makeFileAnew(from, to, source, held);
  else if (S_ISLNK(source.st_mode))
    err = makeLinkAnew(from, to);
  else
    err = makeSpecialAnew(from, to, source);
  if (err != 0) return failure(err);
  return held;
}

}  // namespace platform
