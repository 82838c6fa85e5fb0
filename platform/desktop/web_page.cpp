#include "platform/desktop/web_page.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "platform/app/app_identity.h"
#include "platform/app/localization.h"
#include "platform/app/spawn_program.h"
#include "platform/app/system_log.h"
#include "platform/desktop/alert_dialog.h"
#include "platform/desktop/desktop.h"
#include "platform/exec/executor.h"

namespace platform {

namespace {

// A link asked for again within this time is the same request (a double click, or a client on the
// session bus sending clicks by the thousand): the opener started for it first takes it.
constexpr std::chrono::seconds kSameLinkInterval{1};
// Openers running at once. One normally ends as soon as it has handed the page to the browser;
// more than this still running means they pile up (each holds a process and descriptors).
constexpr std::size_t kMaxRunningOpeners = 8;
// xdg-open's status for "a required tool could not be found": no browser to hand the page to.
constexpr int kNoToolStatus = 3;

// What may start an opener for a link now.
enum class OpenerSlot { Free, SameLinkJustOpened, AllTaken };

// When each link last got an opener (only those within kSameLinkInterval are kept).
std::map<std::string, std::chrono::steady_clock::time_point>& lastOpened() {
  static auto* opened = new std::map<std::string, std::chrono::steady_clock::time_point>();
  return *opened;
}

// Openers ended by the second's poll of the child rather than by a pidfd (a kernel without them).
std::size_t polledOpeners = 0;

// Once a run, the person at the screen learns that links cannot open here and why (the log alone
// goes unseen); the alert waits for its answer without holding up the program.
void tellNoOpener(const std::string& why) {
  static bool told = false;
  if (told) return;
  told = true;
  auto desktop = Desktop::current();
  if (!desktop || !desktop->workspace().opensWebPagesInBrowser()) return;
  // Kept for the rest of the run: the window goes when it is answered.
  static auto* alert = new AlertDialog({localized("Web pages cannot be opened"), why, {localized("OK")}});
  alert->show();
}

void openerEnded(const std::string& url, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) return;
  systemLog(SystemLogPriority::Warning, "desktop",
            "xdg-open ended with status " + std::to_string(WEXITSTATUS(status)) + " for " + url);
  if (WEXITSTATUS(status) == kNoToolStatus)
    tellNoOpener(localized("xdg-open found no web browser to open ") + url +
                 localized(" with: install one, or name the one to use in $BROWSER."));
}

// Openers still running, by pid: each is reaped from the main loop once it ends (a browser may
// stay in the foreground for as long as the user reads), so the loop never waits for one.
struct RunningOpener {
  int pidfd = -1;
  FdSource source;
  std::string url;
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
  const std::string url = std::move(found->second.url);
  openers.erase(found);
  openerEnded(url, status);
}

// Watches the opener from the main loop: its pidfd becomes readable when it ends.
void reapLater(pid_t pid, const std::string& url) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // A kernel without pidfds: a second's poll of the child instead, until it is gone.
    ++polledOpeners;
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [pid, poll, url] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        Executor::shared().after(Executor::shared().mainQueue(), std::chrono::seconds(1), [poll] { (*poll)(); });
      } else {
        --polledOpeners;
        openerEnded(url, status);
        *poll = nullptr;  // breaks the cycle the handler holds on itself
      }
    };
    Executor::shared().after(Executor::shared().mainQueue(), std::chrono::seconds(1), [poll] { (*poll)(); });
    return;
  }
  auto& opener = runningOpeners()[pid];
  opener.pidfd = pidfd;
  opener.url = url;
  opener.source = Executor::shared().addFdSource(pidfd, POLLIN, [pid](short) { reap(pid); });
}

// Whether an opener is to start for this link now; taken for it when it is. Not when one started
// for the same link within kSameLinkInterval, nor while kMaxRunningOpeners still run (said once
// until one of them ends).
OpenerSlot takeOpenerSlot(const std::string& url) {
  const auto now = std::chrono::steady_clock::now();
  auto& opened = lastOpened();
  std::erase_if(opened, [&](const auto& entry) { return now - entry.second >= kSameLinkInterval; });
  if (opened.count(url)) return OpenerSlot::SameLinkJustOpened;
  static bool toldAllTaken = false;
  const std::size_t running = runningOpeners().size() + polledOpeners;
  if (running >= kMaxRunningOpeners) {
    if (!toldAllTaken)
      systemLog(SystemLogPriority::Warning, "desktop",
                "cannot open " + url + ": " + std::to_string(running) + " earlier xdg-opens still run");
    toldAllTaken = true;
    return OpenerSlot::AllTaken;
  }
  toldAllTaken = false;
  opened[url] = now;
  return OpenerSlot::Free;
}

}  // namespace

bool openWebPage(const std::string& url) {
  // Anything but a web address could make the opener run a local file.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    systemLog(SystemLogPriority::Warning, "desktop",
              "not opened: \"" + url + "\" is not a web address (http or https)");
    return false;
  }
  auto desktop = Desktop::current();
  if (!desktop || desktop->workspace().opensWebPagesInBrowser())
    if (const OpenerSlot slot = takeOpenerSlot(url); slot != OpenerSlot::Free)
      return slot == OpenerSlot::SameLinkJustOpened;

  if (desktop) desktop->actionLog().record({DesktopAction::Kind::OpenURL, 0, 0, 0, false, 0, url});
  // The simulated desktop only records it; a real session hands it to the user's browser.
  if (desktop && !desktop->workspace().opensWebPagesInBrowser()) return true;
  const SpawnedProgram opener = spawnProgram({"xdg-open", url});
  if (const int error = opener.error; error != 0) {
    systemLog(SystemLogPriority::Error, "desktop",
              "cannot open " + url + ": xdg-open " +
                  (error == ENOENT ? std::string("is not installed (package xdg-utils)") : std::strerror(error)));
    if (error == ENOENT)
      tellNoOpener(AppIdentity::main().name +
                   localized(" opens web pages with xdg-open, which is not installed here ") +
                   localized("(package xdg-utils), so ") + url + localized(" could not be opened."));
    return false;
  }
  reapLater(opener.pid, url);
  return true;
}

}  // namespace platform
