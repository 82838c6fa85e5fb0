#include "platform/app/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/app/name_without_replacing.h"
#include "platform/app/unique_fd.h"

namespace platform {
namespace {

Error describe(const char* what, const std::filesystem::path& path, int err) {
  return fileError(what, path.string(), err);
}

Result<void> success() { return {}; }
Result<void> failure(Error error) { return error; }

// Writes all bytes to fd, retrying short writes and interrupted calls; answers errno or 0.
int writeAll(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Result<void> createDirectories(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return failure(describe("cannot create a folder with an empty path", "", EINVAL));
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? success() : failure(describe("not a folder:", folder, ENOTDIR));
  }
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    Result<void> made = createDirectories(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(folder.c_str(), mode) == 0) {
    // mkdir applies the umask; the folder gets exactly the mode asked for.
    if (::chmod(folder.c_str(), mode) != 0) return failure(describe("cannot set the mode of", folder, errno));
  } else if (errno != EEXIST) {
    return failure(describe("cannot create folder", folder, errno));
  }
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure(describe("not a folder:", folder, ENOTDIR));
  }
  return success();
}

std::optional<std::string> privateFolderProblem(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return describe("cannot read the status of", folder, errno).description;
  }
  if (!S_ISDIR(st.st_mode)) return folder.string() + ": is not a folder";
  if (st.st_uid != ::geteuid())
    return folder.string() + ": is owned by user id " + std::to_string(st.st_uid) + ", not by this user (" +
           std::to_string(::geteuid()) + "); it is not used";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return folder.string() + ": can be written by others (mode " + mode + "); it is not used";
  }
  return std::nullopt;
}

Result<void> createPrivateDirectories(const std::filesystem::path& folder) {
  Result<void> made = createDirectories(folder, 0700);
  if (!made) return made;
  // Made here it is private; one that was there already may have been prepared by someone else.
  if (auto problem = privateFolderProblem(folder)) return failure(Error{kFileErrorDomain, EPERM, *problem});
  return success();
}

namespace {

constexpr const char* kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;  // mkostemp's XXXXXX

std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

bool isTemporaryOf(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTemporaryRandomLength || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

int lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A fresh temporary beside `file`, created and locked by this writer. A cleaner may remove a
// temporary between its creation and the lock; such a one (no longer linked) is replaced.
UniqueFd createLockedTemporary(const std::filesystem::path& file, std::string& temp, int& err) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = file.string() + kTemporaryInfix + std::string(kTemporaryRandomLength, 'X');
    // mkostemp needs no crypto library, so this also works from exit handlers that run after
    // the crypto library has cleaned itself up.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
      err = errno;
      return {};
    }
    struct stat st {};
    if ((err = lockExclusive(fd.get())) != 0 || ::fstat(fd.get(), &st) != 0) {
      if (err == 0) err = errno;
      fd.reset();
      ::unlink(temp.c_str());
      return {};
    }
    if (st.st_nlink > 0) return fd;
  }
  err = EAGAIN;
  return {};
}

// Gives `file` (a regular file `seen` with other names) a new file holding `bytes` in place of that
// name: the new file is written whole beside it, the linked name removed, and the new file named
// without replacing anything that appears there meanwhile (EEXIST then). The other names keep
// their file as it was. Answers errno or 0.
int replaceLinkedFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, mode_t mode,
                      const struct stat& seen) {
  std::string temp;
  int err = 0;
  UniqueFd fd = createLockedTemporary(file, temp, err);
  if (!fd) return err;
  err = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(fd.get(), bytes);
  struct stat now {};
  if (err == 0 && ::lstat(file.c_str(), &now) == 0 && now.st_ino == seen.st_ino && now.st_dev == seen.st_dev &&
      ::unlink(file.c_str()) != 0 && errno != ENOENT)
    err = errno;
  if (err == 0) {
    auto named = nameWithoutReplacing(temp, file);
    if (!named) err = static_cast<int>(named.error().code);
  }
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

}  // namespace

Result<NewFile> writeNewFile(const std::filesystem::path& folder, std::span<const std::uint8_t> bytes,
                             const std::function<std::string(int)>& nameFor, int names, mode_t mode) {
  const std::filesystem::path first = folder / nameFor(0);
  removeStaleTemporaries(first);
  // Locked from its creation: the lock stays with the file under its new name.
  std::string temp;
  int err = 0;
  UniqueFd fd = createLockedTemporary(first, temp, err);
  if (!fd) return describe("cannot create", temp, err);
  err = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  std::filesystem::path named;
  for (int i = 0; err == 0 && i < names; ++i) {
    const std::filesystem::path candidate = i == 0 ? first : folder / nameFor(i);
    auto given = nameWithoutReplacing(temp, candidate);
    if (given) {
      named = candidate;
      // A file made anew under the name (no rename or link there) holds its own lock.
      if (given->valid()) fd = std::move(*given);
      break;
    }
    err = static_cast<int>(given.error().code);
    if (err == EEXIST && i + 1 < names) err = 0;
  }
  if (named.empty()) {
    ::unlink(temp.c_str());
    return describe("cannot write", first, err == 0 ? EEXIST : err);
  }
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return NewFile{std::move(named), std::move(fd)};
}

int removeStaleTemporaries(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + kTemporaryInfix;
  UniqueFd folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return 0;
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return 0;
  const int dirFd = folder.release();  // closedir closes it
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir))
    if (isTemporaryOf(entry->d_name, prefix)) candidates.emplace_back(entry->d_name);
  int removed = 0;
  for (const auto& name : candidates) {
    const UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat held {
    }, now{};
    // A writer at work holds the lock; one that died holds nothing. The name must still be the
    // file that was locked: another cleaner may have removed it and a writer made a new one.
    if (::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino &&
        now.st_dev == held.st_dev && ::unlinkat(dirFd, name.c_str(), 0) == 0)
      ++removed;
  }
  ::closedir(dir);  // closes dirFd
  return removed;
}

Result<void> writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, bool atomically,
                       mode_t mode) {
  if (!atomically) {
    // In place, into the file that is there and nothing else: a symbolic link planted at the name
    // is not followed (its target is never emptied), and a FIFO or device is not waited on. It is
    // cut only once it is known to be a regular file with no other name.
    UniqueFd fd;
    struct stat st {};
    for (int attempt = 0;; ++attempt) {
      fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
      if (!fd) return failure(describe("cannot open", file, errno == ENXIO ? EINVAL : errno));
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return failure(describe("not a regular file:", file, EINVAL));
      if (st.st_nlink <= 1) break;
      // A hard link planted at the name would carry the bytes into a file that lives on under its
      // other names (a user's document): the name is given a new file instead.
      fd.reset();
      const int err = replaceLinkedFile(file, bytes, mode, st);
      if (err == 0) return success();
      // Another writer put a file at the name meanwhile: that one is written, in place or not.
      if (err != EEXIST || attempt >= 3) return failure(describe("cannot write", file, err));
    }
    int err = ::ftruncate(fd.get(), 0) == 0 ? 0 : errno;
    if (err == 0) {
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      err = writeAll(fd.get(), bytes);
    }
    // The bytes just written may be lost only now: the close's answer counts.
    if (const int closeErr = fd.close(); closeErr != 0 && err == 0) err = closeErr;
    return err == 0 ? success() : failure(describe("cannot write", file, err));
  }
  removeStaleTemporaries(file);
  // A unique temporary name beside the target, so the final rename stays on one file system. It
  // stays locked until after the rename, which marks it as live for other writers' clean-up.
  std::string temp;
  int err = 0;
  UniqueFd fd = createLockedTemporary(file, temp, err);
  if (!fd) return failure(describe("cannot create", temp, err));
  err = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  fd.reset();  // the contents are synced: a late close error loses nothing
  if (err != 0) return failure(describe("cannot write", file, err));
  // The rename is durable only once the folder's entry is on disk too.
  if (const UniqueFd folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
    ::fsync(folder.get());
  return success();
}

namespace {

// Where a reading error keeps which FileReadProblem it was.
constexpr const char* kReadProblemKey = "KXFileReadProblem";

Error readError(FileReadProblem problem, Error error) {
  error.userInfo[kReadProblemKey] = static_cast<std::int64_t>(problem);
  return error;
}

// "PATH: <what>", with `code` standing for the problem, for failures that have no errno of
// their own.
Error readError(FileReadProblem problem, const std::filesystem::path& file, const std::string& what, int code) {
  return readError(problem, Error(kFileErrorDomain, code, file.string() + ": " + what));
}

const char* specialKind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  return "is a special file";
}

Error notRegular(const std::filesystem::path& file, mode_t mode) {
  return readError(FileReadProblem::NotRegular, file, std::string(specialKind(mode)) + ", not a regular file",
                   S_ISDIR(mode) ? EISDIR : ENXIO);
}

// "8 MiB" rather than "8388608 bytes" where the limit is a whole number of MiB or KiB.
std::string describeSize(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error tooLarge(const std::filesystem::path& file, std::size_t maxBytes, std::string size) {
  return readError(FileReadProblem::TooLarge, file, "is larger than the " + describeSize(maxBytes) + " allowed" + size,
                   EFBIG);
}

// Reads an open descriptor of a regular file to its end, refusing more than maxBytes. Closes fd.
Result<std::vector<std::uint8_t>> readOpened(int fd, const std::filesystem::path& file, std::size_t maxBytes) {
  const UniqueFd owner(fd);
  auto fail = [&](Error error) -> Result<std::vector<std::uint8_t>> { return error; };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(readError(FileReadProblem::Unreadable, describe("cannot read", file, errno)));
  if (!S_ISREG(st.st_mode)) return fail(notRegular(file, st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return fail(tooLarge(file, maxBytes, " (" + std::to_string(st.st_size) + " bytes)"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(readError(FileReadProblem::Unreadable, describe("cannot read", file, errno)));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes)
      return fail(tooLarge(file, maxBytes, ""));  // grew while read
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

Error openError(const std::filesystem::path& file, int err) {
  return readError(err == ENOENT ? FileReadProblem::Missing : FileReadProblem::Unreadable,
                   describe("cannot open", file, err));
}

}  // namespace

Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return openError(file, errno);
  return readOpened(fd, file, SIZE_MAX);
}

Result<std::vector<std::uint8_t>> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                                  FinalLink link) {
  const bool follow = link == FinalLink::Followed;
  // Look before opening: opening a device can have effects of its own, and a socket cannot be
  // opened at all. The descriptor is checked again once open, in case the name was swapped.
  struct stat st {};
  if ((follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISLNK(st.st_mode))
      return readError(FileReadProblem::SymbolicLink, file, "is a symbolic link, not a regular file", ELOOP);
    return notRegular(file, st.st_mode);
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && !follow)
      return readError(FileReadProblem::SymbolicLink, file, "is a symbolic link, not a regular file", ELOOP);
    if (err == ENOENT) return readError(FileReadProblem::Missing, file, "no such file", ENOENT);
    return openError(file, err);
  }
  return readOpened(fd, file, maxBytes);
}

Result<std::vector<std::uint8_t>> readOpenRegularFile(int fd, const std::filesystem::path& file, std::size_t maxBytes) {
  // A descriptor of its own shares the offset: the read starts at the beginning.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0 || ::lseek(own, 0, SEEK_SET) < 0) {
    const int err = errno;
    if (own >= 0) ::close(own);
    return readError(FileReadProblem::Unreadable, describe("cannot read", file, err));
  }
  return readOpened(own, file, maxBytes);
}

FileReadProblem readProblem(const Error& error) {
  if (error.domain != kFileErrorDomain) return FileReadProblem::None;
  auto found = error.userInfo.find(kReadProblemKey);
  if (found == error.userInfo.end()) return FileReadProblem::None;
  const auto* code = found->second.asInt();
  return code != nullptr ? static_cast<FileReadProblem>(*code) : FileReadProblem::None;
}

}  // namespace platform
