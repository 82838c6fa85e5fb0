#include "platform/app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/app/directories.h"
#include "platform/app/file_io.h"

namespace platform {

std::filesystem::path InstanceLock::lockFolder(const std::string& name, std::string* whyNotRuntime) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    // Another user's folder, or one others may write, could hold a lock of theirs in our name.
    auto problem = privateFolderProblem(runtime);
    if (!problem && !std::filesystem::is_directory(runtime)) problem = std::string(runtime) + ": no such folder";
    if (!problem) return runtime;
    if (whyNotRuntime) *whyNotRuntime = "XDG_RUNTIME_DIR " + *problem;
  }
  const std::filesystem::path cache = userCacheDirectory();
  return cache.empty() ? cache : cache / name;
}

InstanceLock::InstanceLock(const std::string& name) {
  const std::filesystem::path folder = lockFolder(name, &warning_);
  if (folder.empty()) {
    error_ = "no folder for the lock: neither XDG_RUNTIME_DIR nor a home folder is usable";
    return;
  }
  path_ = folder / (name + ".lock");
  if (auto made = createPrivateDirectories(folder); !made) {
    error_ = made.errorMessage();
    return;
  }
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
