#pragma once
// How a second copy of a program, started by the same user while the first runs, asks the first
// to open again (the user launched it again to reach it). The running copy listens on a Unix
// socket beside its one-copy lock, "<instance>.reopen" for "<instance>.lock" (so both are found by
// the lock's one rule and check, per user and display), and only a peer of the same user is
// heard. One request is one line, "reopen", answered once the running copy did what opening again
// means to it by "shown", then a space and what it showed ("shown preferences window") when it
// says; a peer that answers a bare "shown" showed something it does not name.
//
// The running copy serves the channel from its main run loop and never waits there: each
// connection is read as its bytes arrive, has kRequestTimeLimit from its arrival to send its line
// (a timer closes it then), and at most kMaxConnections are held, the oldest closed for a new one.
// When the process has no descriptor left to take a connection with, the channel stops listening
// for kAcceptPause rather than be woken again at once by the connection still waiting; the
// connection waits in the socket's queue meanwhile, and is taken once a descriptor is free.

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
#include "platform/exec/timer.h"

namespace platform {

class Executor;
class InstanceLock;

class ReopenChannel {
 public:
  // As long as a later launch waits for its answer; a peer sends its line right after it connects.
  static constexpr std::chrono::seconds kRequestTimeLimit{10};
  // Far more than launches at once; few enough that a flood costs a handful of descriptors.
  static constexpr std::size_t kMaxConnections = 32;
  // Long enough that a process out of descriptors spends nothing on the channel; short enough that
  // a request waiting then is answered well within a later launch's wait.
  static constexpr std::chrono::milliseconds kAcceptPause{200};

  // Listens through the shared executor's main run loop; each request runs onReopen there, which
  // returns what it showed (one line; empty: it does not say). A socket left by a copy that died is
  // replaced: only the holder of the lock (acquired) listens.
  static Result<std::unique_ptr<ReopenChannel>> listenAnswering(const InstanceLock& lock,
                                                                std::function<std::string()> onReopen);
  // The same, for a copy that does not say what it showed.
  static Result<std::unique_ptr<ReopenChannel>> listen(const InstanceLock& lock, std::function<void()> onReopen);
  // Asks the copy holding the lock to open again: what it showed (empty when it does not say);
  // fails when none answers within the timeout, which holds for the whole ask: a stopped copy whose
  // listening queue is full holds it no longer.
  static Result<std::string> ask(const InstanceLock& lock, std::chrono::milliseconds timeout);
  // The socket's path beside the lock file; fails when the lock found no folder.
  static Result<std::filesystem::path> socketPath(const InstanceLock& lock);

  ~ReopenChannel();
  ReopenChannel(const ReopenChannel&) = delete;
  ReopenChannel& operator=(const ReopenChannel&) = delete;

 private:
  struct Connection;
  ReopenChannel();
  void acceptOne();
  void pauseAccepting(int error);
  void readFrom(std::uint64_t id);
  void close(std::uint64_t id);

  Executor* executor_ = nullptr;  // the one whose main loop serves the channel
  UniqueFd fd_;
  std::filesystem::path path_;
  std::function<std::string()> onReopen_;
  FdSource source_;
  Timer acceptPause_;                  // while it runs, the listening socket is not watched
  bool toldOutOfDescriptors_ = false;  // said once until a connection is taken again
  std::uint64_t nextId_ = 0;
  // The connections held, by order of arrival (the oldest first).
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
};

}  // namespace platform
