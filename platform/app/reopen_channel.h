#pragma once
// How a second copy of a program, started by the same user while the first runs, asks the first
// to open again (the user launched it again to reach it). The running copy listens on a Unix
// socket "<name>.reopen" beside its one-copy lock (instance_lock.h); the folder must be this
// user's alone (owned by them, no access for others), and only a peer of the same user is heard.
// One request is one line, "reopen", answered by "shown" once the running copy did what opening
// again means to it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/app/unique_fd.h"
#include "platform/data/result.h"
#include "platform/exec/run_loop.h"

namespace platform {

class ReopenChannel {
 public:
  // Listens through the shared executor's main run loop; each request runs onReopen there. A
  // socket left by a copy that died is replaced: only the holder of the one-copy lock listens.
  static Result<std::unique_ptr<ReopenChannel>> listen(const std::string& name, std::function<void()> onReopen);
  // Asks the running copy to open again; fails when none answers within the timeout.
  static Result<void> ask(const std::string& name, std::chrono::milliseconds timeout);
  // The socket's path, once its folder is found to be this user's alone.
  static Result<std::filesystem::path> socketPath(const std::string& name);

  ~ReopenChannel();
  ReopenChannel(const ReopenChannel&) = delete;
  ReopenChannel& operator=(const ReopenChannel&) = delete;

 private:
  ReopenChannel() = default;
  void serveOne();
  UniqueFd fd_;
  std::filesystem::path path_;
  std::function<void()> onReopen_;
  FdSource source_;
};

}  // namespace platform
