#include "platform/desktop/web_page.h"

#include <spawn.h>
#include <sys/wait.h>

#include "platform/desktop/desktop.h"

extern char** environ;

namespace platform {

bool openWebPage(const std::string& url) {
  // Anything but a web address could make the opener run a local file.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  if (auto desktop = Desktop::current()) {
    desktop->record({DesktopAction::Kind::OpenURL, 0, 0, 0, false, 0, url});
    return true;
  }
  std::string tool = "xdg-open";
  char* argv[] = {tool.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
