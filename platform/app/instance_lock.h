#pragma once
// One running copy of a program per user: an advisory lock (flock) on "<name>.lock" in
// $XDG_RUNTIME_DIR, or in "<cache folder>/<name>" when that variable holds no absolute path.
// The lock goes with the process however it ends (a kill -9 included), so a file left behind
// never keeps a later copy from starting.

#include <filesystem>
#include <string>

#include "platform/app/unique_fd.h"

namespace platform {

class InstanceLock {
 public:
  enum class State {
    Acquired,       // this process is the one running copy
    HeldElsewhere,  // another process holds the lock
    Failed,         // the lock file could not be made or locked; error() says why
  };

  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }
  // Why $XDG_RUNTIME_DIR was passed over for the cache folder; empty when it was not.
  const std::string& warning() const { return warning_; }

  // The folder the lock file goes in, by the rule above; $XDG_RUNTIME_DIR only when it is this
  // user's and writable by no one else (else whyNotRuntime says why). Empty when there is none.
  static std::filesystem::path lockFolder(const std::string& name, std::string* whyNotRuntime = nullptr);

 private:
  UniqueFd fd_;
  State state_ = State::Failed;
  std::filesystem::path path_;
  std::string error_;
  std::string warning_;
};

}  // namespace platform
