#include "platform/desktop/web_page.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/app/system_log.h"
#include "platform/desktop/desktop.h"
#include "platform/exec/executor.h"

extern char** environ;

namespace platform {

namespace {

// Openers still running, by pid: each is reaped from the main loop once it ends (a browser may
// stay in the foreground for as long as the user reads), so the loop never waits for one.
struct RunningOpener {
  int pidfd = -1;
  FdSource source;
};
std::map<pid_t, RunningOpener>& runningOpeners() {
  static auto* openers = new std::map<pid_t, RunningOpener>();
  return *openers;
}

void reap(pid_t pid) {
  auto& openers = runningOpeners();
  const auto found = openers.find(pid);
  if (found == openers.end()) return;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) return;  // woken early: it still runs
  found->second.source.remove();
  ::close(found->second.pidfd);
  openers.erase(found);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    systemLog(SystemLogPriority::Warning, "desktop",
              "xdg-open ended with status " + std::to_string(WEXITSTATUS(status)));
}

// Watches the opener from the main loop: its pidfd becomes readable when it ends.
void reapLater(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // A kernel without pidfds: a second's poll of the child instead, until it is gone.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [pid, poll] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0)
        Executor::shared().after(Executor::shared().mainQueue(), std::chrono::seconds(1), [poll] { (*poll)(); });
      else
        *poll = nullptr;  // breaks the cycle the handler holds on itself
    };
    Executor::shared().after(Executor::shared().mainQueue(), std::chrono::seconds(1), [poll] { (*poll)(); });
    return;
  }
  auto& opener = runningOpeners()[pid];
  opener.pidfd = pidfd;
  opener.source = Executor::shared().addFdSource(pidfd, POLLIN, [pid](short) { reap(pid); });
}

}  // namespace

bool openWebPage(const std::string& url) {
  // Anything but a web address could make the opener run a local file.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  auto desktop = Desktop::current();
  if (desktop) desktop->actionLog().record({DesktopAction::Kind::OpenURL, 0, 0, 0, false, 0, url});
  // The simulated desktop only records it; a real session hands it to the user's browser.
  if (desktop && !desktop->workspace().opensWebPagesInBrowser()) return true;
  std::string tool = "xdg-open";
  char* argv[] = {tool.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (const int error = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); error != 0) {
    systemLog(SystemLogPriority::Error, "desktop",
              "cannot open " + url + ": xdg-open " +
                  (error == ENOENT ? std::string("is not installed (package xdg-utils)") : std::strerror(error)));
    return false;
  }
  reapLater(pid);
  return true;
}

}  // namespace platform
