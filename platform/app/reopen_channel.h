#pragma once
// How a second copy of a program, started by the same user while the first runs, asks the first
// to open again (the user launched it again to reach it). The running copy listens on a Unix
// socket "<name>.reopen" in the folder of its one-copy lock (InstanceLock::lockFolder, whose check
// both go by), and only a peer of the same user is heard. One request is one line, "reopen",
// answered by "shown" once the running copy did what opening again means to it.
//
// The running copy serves the channel from its main run loop and never waits there: each
// connection is read as its bytes arrive, has kRequestTimeLimit from its arrival to send its line
// (a timer closes it then), and at most kMaxConnections are held, the oldest closed for a new one.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/app/unique_fd.h"
#include "platform/data/result.h"
#include "platform/exec/run_loop.h"

namespace platform {

class Executor;

class ReopenChannel {
 public:
  // As long as a later launch waits for its answer; a peer sends its line right after it connects.
  static constexpr std::chrono::seconds kRequestTimeLimit{10};
  // Far more than launches at once; few enough that a flood costs a handful of descriptors.
  static constexpr std::size_t kMaxConnections = 32;

  // Listens through the shared executor's main run loop; each request runs onReopen there. A
  // socket left by a copy that died is replaced: only the holder of the one-copy lock listens.
  static Result<std::unique_ptr<ReopenChannel>> listen(const std::string& name, std::function<void()> onReopen);
  // Asks the running copy to open again; fails when none answers within the timeout.
  static Result<void> ask(const std::string& name, std::chrono::milliseconds timeout);
  // The socket's path, in the lock's folder once that passes the lock's check.
  static Result<std::filesystem::path> socketPath(const std::string& name);

  ~ReopenChannel();
  ReopenChannel(const ReopenChannel&) = delete;
  ReopenChannel& operator=(const ReopenChannel&) = delete;

 private:
  struct Connection;
  ReopenChannel();
  void acceptOne();
  void readFrom(std::uint64_t id);
  void close(std::uint64_t id);

  Executor* executor_ = nullptr;  // the one whose main loop serves the channel
  UniqueFd fd_;
  std::filesystem::path path_;
  std::function<void()> onReopen_;
  FdSource source_;
  std::uint64_t nextId_ = 0;
  // The connections held, by order of arrival (the oldest first).
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
};

}  // namespace platform
