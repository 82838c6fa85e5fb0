/*
 * Turns SIGTERM, SIGINT and SIGHUP into callback runs on the executor's loop through a self-pipe.
 * The handler writes one byte per signal, and the fd source drains the pipe and hands each byte to
 * the current callback. The pipe and source are made on the first install, and a later install
 * replaces only the callback.
 */
#include "platform/app/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/exec/executor.h"

namespace platform {
namespace {

int pipeFds[2] = {-1, -1};
FdSource source;
std::shared_ptr<std::function<void(int)>> handler;

extern "C" void onTerminationSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Only write runs here. A full non-blocking pipe drops the byte instead of blocking.
  if (pipeFds[1] >= 0) (void)!::write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void installTerminationSignalHandler(std::function<void(int)> callback) {
  handler = std::make_shared<std::function<void(int)>>(std::move(callback));
  if (pipeFds[0] < 0) {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    source = Executor::shared().addFdSource(pipeFds[0], POLLIN, [](short) {
      unsigned char byte = 0;
      while (::read(pipeFds[0], &byte, 1) == 1) {
        // The local copy keeps the callback alive even if it reinstalls or removes itself.
        auto h = handler;
        if (h && *h) (*h)(byte);
      }
    });
  }
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);  // the terminal or session that started it went away
}

void removeTerminationSignalHandler() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  source.remove();
  handler.reset();
  if (pipeFds[0] >= 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
  }
}

}  // namespace platform
