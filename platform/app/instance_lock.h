#pragma once
// One running copy of a program per user: an advisory lock (flock) on "<name>.lock" in
// $XDG_RUNTIME_DIR, or in "<cache folder>/<name>" when that variable names no folder fit for it.
// The lock goes with the process however it ends (a kill -9 included), so a file left behind
// never keeps a later copy from starting.

#include <filesystem>
#include <string>

#include "platform/app/unique_fd.h"
#include "platform/data/result.h"

namespace platform {

class InstanceLock {
 public:
  enum class State {
    Acquired,       // this process is the one running copy
    HeldElsewhere,  // another process holds the lock
    Failed,         // the lock file could not be made or locked; error() says why
  };

  // Where the lock goes, with the sockets a running copy serves beside it (reopen_channel.h).
  struct Folder {
    std::filesystem::path path;
    // Why $XDG_RUNTIME_DIR was passed over for the cache folder; empty when it was not.
    std::string whyNotRuntime;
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

  // The folder for the lock by the rule above, the one check that the lock and every socket beside
  // it go by: a folder of its own (not a symbolic link), owned by this user and writable by no one
  // else. Others may read it: the lock file and the sockets shut them out by their own modes, and
  // a socket hears only this user's peers. $XDG_RUNTIME_DIR when it passes; else the cache folder's
  // "<name>", made (mode 0700) when missing. Fails when neither passes, or there is no home folder.
  static Result<Folder> lockFolder(const std::string& name);

 private:
  UniqueFd fd_;
  State state_ = State::Failed;
  std::filesystem::path path_;
  std::string error_;
  std::string warning_;
};

}  // namespace platform
