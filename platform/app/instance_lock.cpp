#include "platform/app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/app/directories.h"
#include "platform/app/file_io.h"

namespace platform {

namespace {

Error folderError(int code, std::string what) { return Error(kFileErrorDomain, code, std::move(what)); }

// Another user's folder, or one others may write, could hold a lock or a socket of theirs in our
// name; through a symbolic link the folder could change under us.
Result<void> checkLockFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return folderError(ENOENT, folder.string() + ": no such folder");
    return fileError("cannot inspect", folder.string(), errno);
  }
  if (S_ISLNK(st.st_mode)) return folderError(ENOTDIR, folder.string() + ": is a symbolic link, not a folder");
  if (auto problem = privateFolderProblem(folder)) return folderError(EPERM, *problem);
  return {};
}

}  // namespace

Result<InstanceLock::Folder> InstanceLock::lockFolder(const std::string& name) {
  Folder found;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    auto usable = checkLockFolder(runtime);
    if (usable) {
      found.path = runtime;
      return found;
    }
    found.whyNotRuntime = "XDG_RUNTIME_DIR " + usable.errorMessage();
  }
  const std::filesystem::path cache = userCacheDirectory();
  if (cache.empty())
    return folderError(ENOENT, "no folder for the lock: neither XDG_RUNTIME_DIR nor a home folder is usable");
  found.path = cache / name;
  if (auto made = createDirectories(found.path, 0700); !made) return std::move(made).error();
  if (auto usable = checkLockFolder(found.path); !usable) return std::move(usable).error();
  return found;
}

InstanceLock::InstanceLock(const std::string& name) {
  auto folder = lockFolder(name);
  if (!folder) {
    error_ = folder.errorMessage();
    return;
  }
  warning_ = folder->whyNotRuntime;
  path_ = folder->path / (name + ".lock");
  // Never through a symbolic link: the lock file is ours alone.
  fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd_) {
    error_ = "cannot open " + path_.string() + ": " + std::strerror(errno);
    return;
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      state_ = State::HeldElsewhere;
    } else {
      error_ = "cannot lock " + path_.string() + ": " + std::strerror(errno);
    }
    fd_.reset();
    return;
  }
  state_ = State::Acquired;
  // For a person looking: which process holds it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd_.get(), pid.data(), pid.size());
  }
}

InstanceLock::~InstanceLock() = default;

}  // namespace platform
