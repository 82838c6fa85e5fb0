#pragma once
// One running copy of a program per user and display: an advisory lock (flock) on
// "<program>@<display>.lock" in a folder that depends on the user alone, so every launch finds it
// the same way whatever its environment (a copy started without $XDG_RUNTIME_DIR and one started
// with it meet at the same lock): the user's runtime folder /run/user/<uid> when it is there and
// the user's own, else "/tmp/<program>-<uid>", made for the user alone (mode 0700), else (someone
// else made that one first) "<program>-<machine>" in the cache folder of the account's home. The
// display is named by the server it reaches, so every spelling of one local display is one copy.
// The lock goes with the process however it ends (a kill -9 included), so a file left behind
// never keeps a later copy from starting.

#include <filesystem>
#include <string>

#include "platform/app/unique_fd.h"
#include "platform/data/result.h"

namespace platform {

// Where the per-user folder is looked for. The system's places; tests point them at folders of
// their own.
struct InstanceLockRoots {
  std::filesystem::path userRuntime = "/run/user";  // holds "<uid>", made by the login manager
  std::filesystem::path shared = "/tmp";            // holds "<program>-<uid>" where there is none
  // Holds "<program>-<machine>" where the shared place is taken; empty: ".cache" in the account's
  // home folder (the password database's, not $HOME).
  std::filesystem::path userCache = {};
};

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
    // Why the user's runtime folder, which is there, was passed over; empty when it was not.
    std::string whyNotRuntime;
    // Why the folder among the shared temporary files was passed over; empty when it was not.
    std::string whyNotShared;
  };

  // The lock of `program` on `display` (as $DISPLAY names it; empty: a copy on no display).
  InstanceLock(const std::string& program, const std::string& display, const InstanceLockRoots& roots = {});
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }
  // The lock file; empty when no folder could be found for it.
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }
  // Why the user's runtime folder or the shared one was passed over; empty when neither was.
  const std::string& warning() const { return warning_; }

  // The folder for the lock by the rule above, the one check that the lock and every socket beside
  // it go by: a folder of its own (not a symbolic link), owned by this user and writable by no one
  // else. Others may read it: the lock file and the sockets shut them out by their own modes, and
  // a socket hears only this user's peers. Fails when no place passes.
  static Result<Folder> lockFolder(const std::string& program, const InstanceLockRoots& roots = {});
  // The name the files of one copy share: "<program>@<display>", the display as the server it
  // reaches: no screen number, no protocol, no local host name, the number as a number (":0.0",
  // "unix:0", "unix/:0", "localhost:0", "127.0.0.1:0", "<this machine>:0" and ":00" are ":0"); the
  // program's name alone for no display.
  static std::string instanceName(const std::string& program, const std::string& display);

 private:
  UniqueFd fd_;
  State state_ = State::Failed;
  std::filesystem::path path_;
  std::string error_;
  std::string warning_;
};

}  // namespace platform
