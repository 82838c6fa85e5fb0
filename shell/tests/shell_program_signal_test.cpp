// The kestrix program as a long-running process: it writes its status menu and preferences panes
// on request, keeps running, and quits cleanly through its termination path on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/image.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_folder.h"
#include "shell/tests/shell_test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Declared so the test can hand the spawned program the test's own environment, minus the two
// variables it replaces.
extern char** environ;

namespace {
using shell_test::slurp;

// Waits for the child to exit within the limit; kills it (and answers -1) otherwise.
int waitWithLimit(pid_t pid, std::chrono::seconds limit) {
  // Polling with WNOHANG every 20 ms, rather than a blocking waitpid, lets the wait give up at the
  // deadline; a blocking wait would hang the test on a program that never quits.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // A normal exit answers its exit code; death by a signal answers 128 plus the signal number,
    // as shells report it, so SIGTERM gives 143 and SIGKILL 137, neither of which can be taken for
    // a clean 0.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The child is killed and then reaped so it leaves no zombie; -1 can be neither an exit code nor
  // 128 plus a signal.
  return -1;
}
}  // namespace

TEST(ShellProgramSignal, WritesMenuAndPanesThenQuitsCleanlyOnSigterm) {
  kx_test::TempFolder temp("kx-shell-signal");
  ASSERT_TRUE(temp.created());
  const fs::path dir = temp.path();
  const fs::path out = dir / "out.txt";
  // --stay keeps the program running after it has written the three pictures, so only a signal
  // ends it.
  std::vector<std::string> args = {KESTRIX_BINARY,
                                   "--settings",
                                   (dir / "settings").string(),
                                   "--png",
                                   (dir / "panel.png").string(),
                                   "--menu-png",
                                   (dir / "menu.png").string(),
                                   "--prefs-png",
                                   (dir / "prefs").string(),
                                   "--stay"};
  std::vector<std::string> env;
  // rfind(prefix, 0) is a starts-with test: the inherited XDG_CONFIG_HOME and XDG_CACHE_HOME are
  // dropped, so the only entries for them are the temp folders pushed next, and the run never
  // touches the user's own folders.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("XDG_CACHE_HOME=", 0) != 0) env.push_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  const pid_t pid = kx_test::spawnProgram(args, env, out.string());
  ASSERT_GT(pid, 0);

  // SIGTERM is sent only once the program says it waits for it, so the signal reaches it while it
  // idles and not during start-up; 60 s bounds the wait.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (slurp(out).find("running until SIGTERM or SIGINT") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Read once more after the loop, so a loop that ended at the deadline reports the output as it
  // then stood.
  const std::string before = slurp(out);
  ASSERT_NE(before.find("running until SIGTERM or SIGINT"), std::string::npos) << before;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // 0 needs a normal exit with status 0: a death by the signal itself gives 143, and a hang past
  // 30 s gives -1.
  EXPECT_EQ(waitWithLimit(pid, 30s), 0) << slurp(out);
  EXPECT_NE(slurp(out).find("signal 15: quitting"), std::string::npos) << slurp(out);

  auto menu = platform::Image::fromPNGFile((dir / "menu.png").string());
  ASSERT_TRUE(menu.ok()) << menu.errorMessage();
  EXPECT_EQ(menu.value().pixelWidth(), 300);
  EXPECT_GT(menu.value().pixelHeight(), 300);  // eighteen rows
  // Each pane is written as preferences-<pane>.png in the folder given to --prefs-png.
  for (const char* pane : {"GeneralPreferences", "Appearance", "Shortcuts", "Updates"}) {
    auto picture =
        platform::Image::fromPNGFile((dir / "prefs" / (std::string("preferences-") + pane + ".png")).string());
    EXPECT_TRUE(picture.ok()) << pane << ": " << picture.errorMessage();
  }
}

TEST(ShellProgramSignal, AnUntrustedRunAsksForThePermissionAndQuitsWhenNobodyGrantsIt) {
  kx_test::TempFolder temp("kx-shell-untrusted");
  ASSERT_TRUE(temp.created());
  const fs::path desktop = temp.path() / "desktop.json";
  // "trusted": false is the desktop without the accessibility permission; the program reports it,
  // rechecks later and, with nobody granting it, shows the alert and quits.
  std::ofstream(desktop) << R"({"trusted": false, "screens": [{"frame": [0, 0, 800, 600]}],
      "applications": [{"pid": 1, "name": "A"}], "windows": [{"number": 1, "owner": 1, "bounds": [0, 0, 50, 50]}]})";
  // timeout 60 bounds the run, since --stay alone would keep a program that never sees the alert
  // running; timeout's own status 124 would then fail the exit check.
  const std::string cmd = "XDG_CONFIG_HOME='" + (temp.path() / "config").string() +
                          "' timeout 60 '" KESTRIX_BINARY "' --settings '" + (temp.path() / "settings").string() +
                          "' --desktop '" + desktop.string() + "' --png '" + (temp.path() / "p.png").string() +
                          "' --stay 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("launch: accessibility not granted: recheck in 5 s"), std::string::npos) << output;
  EXPECT_NE(output.find("alert: Authorization Required -> Quit"), std::string::npos) << output;
}
