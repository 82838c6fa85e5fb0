#include "platform/app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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

Result<InstanceLock::Folder> InstanceLock::lockFolder(const std::string& program, const InstanceLockRoots& roots) {
  Folder found;
  const std::string uid = std::to_string(::geteuid());
  // The login manager's folder for this user, when there is one: the same for every launch of the
  // user's session, whatever $XDG_RUNTIME_DIR says or whether it is set at all.
  const std::filesystem::path runtime = roots.userRuntime / uid;
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) == 0) {
    auto usable = checkLockFolder(runtime);
    if (usable) {
      found.path = runtime;
      return found;
    }
    found.whyNotRuntime = usable.errorMessage();
  }
  // Else a folder of the user's own among the shared temporary files, named by the user's id: one
  // that someone else made before us (another owner, a link, open to writes) is never used.
  found.path = roots.shared / (program + "-" + uid);
  if (::mkdir(found.path.c_str(), 0700) != 0 && errno != EEXIST)
    return fileError("cannot make the folder for the lock", found.path.string(), errno);
  if (auto usable = checkLockFolder(found.path); !usable) return std::move(usable).error();
  return found;
}

std::string InstanceLock::instanceName(const std::string& program, const std::string& display) {
  if (display.empty()) return program;
  // "[host]:number[.screen]": one server whatever screen of it, and "unix" is the local host.
  std::string key = display;
  if (const auto colon = key.rfind(':'); colon != std::string::npos) {
    std::string host = key.substr(0, colon), number = key.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string::npos) number.erase(dot);
    if (host == "unix") host.clear();
    key = host + ":" + number;
  }
  // A file name, whatever the variable held.
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '-' && c != '_') c = '_';
  return program + "@" + key;
}

InstanceLock::InstanceLock(const std::string& program, const std::string& display, const InstanceLockRoots& roots) {
  auto folder = lockFolder(program, roots);
  if (!folder) {
    error_ = folder.errorMessage();
    return;
  }
  warning_ = folder->whyNotRuntime;
  path_ = folder->path / (instanceName(program, display) + ".lock");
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
