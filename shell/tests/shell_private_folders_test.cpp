// The program's private folders, run as a person runs it: without a home folder it does not
// start (never falling back to a shared folder another user prepared), a settings folder that is
// not the user's alone is never read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/settings/settings.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_folder.h"
#include "shell/tests/shell_test_files.h"

namespace fs = std::filesystem;
using shell_test::put;
using shell_test::slurp;

namespace {

// Two user ids without an entry in the password database: the one the program runs as (so it has
// no home there) and another user sharing the machine.
constexpr uid_t kUserWithoutEntry = 54321;
constexpr uid_t kOtherUser = 54322;

// Settings another user plants: a hidden status menu shows whether they were read, and a
// telemetry address of theirs is what they are after.
void writePlantedSettings(const fs::path& file) {
  platform::Settings store(file);
  store.setBool(true, "HideMenuBarIcon");
  store.setObject(platform::Value("http://127.0.0.1:9/theirs"), "TelemetryLogUrl");
  ASSERT_TRUE(store.synchronize());
}

// Runs kestrix with exactly the given environment; stdout and stderr together.
struct PrivateFolderRun {
  int status = -1;
  std::string output;
};
PrivateFolderRun runKestrixAlone(const std::vector<std::string>& environment, const std::string& args) {
  std::string command = "env -i";
  for (const auto& e : environment) command += " '" + e + "'";
  command += " timeout -k 5 180 '" KESTRIX_BINARY "' " + args + " 2>&1";
  PrivateFolderRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// In a mount namespace of its own with a fresh /tmp (so the machine's /tmp is never touched):
// another user prepares /tmp/.config/kestrix with the planted settings file args[1]; then the
// program args[0] runs as a user without a password entry and without HOME, its output going to
// args[2]. Answers the program's exit status; 90 when the namespace cannot be had.
const kx_test::ChildRole runWithoutHome("run-without-home", [](const std::vector<std::string>& args) {
  const std::string planted = slurp(args.at(1));
  const std::string program = slurp(args.at(0));
  // Opened before /tmp, where the test's folders may lie, is covered.
  const int out = ::open(args.at(2).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 92;
  // A mount namespace is had by a process of one thread only: a fork of this one does the rest.
  const pid_t worker = ::fork();
  if (worker != 0) {
    int status = 0;
    if (worker < 0 || ::waitpid(worker, &status, 0) != worker || !WIFEXITED(status)) return 96;
    return WEXITSTATUS(status);
  }
  auto fail = [](int code) { ::_exit(code); };
  if (::unshare(CLONE_NEWNS) != 0) fail(90);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(90);
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) fail(90);
  // The program is copied in, so the user without an entry can start it wherever the build is.
  put("/tmp/kestrix", program);
  ::chmod("/tmp/kestrix", 0755);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(1);
    ::umask(0);
    ::mkdir("/tmp/.config", 0777);
    ::mkdir("/tmp/.config/kestrix", 0777);
    const int fd = ::open("/tmp/.config/kestrix/settings", O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || ::write(fd, planted.data(), planted.size()) != static_cast<ssize_t>(planted.size())) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  if (other < 0 || ::waitpid(other, &status, 0) != other || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(91);
  if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(92);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUserWithoutEntry) != 0 || ::setuid(kUserWithoutEntry) != 0) fail(93);
  if (::chdir("/") != 0) fail(94);
  char* argv[] = {const_cast<char*>("kestrix"), const_cast<char*>("--demo"), const_cast<char*>("--menu-png"),
                  const_cast<char*>("/tmp/menu.png"), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LANG=C.UTF-8"), nullptr};
  ::execve("/tmp/kestrix", argv, envp);
  fail(95);
  return 95;
});

class ShellPrivateFolders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.created()); }

  // Settings planted in the program's own settings folder, given to `owner` (0: left to the
  // test's user) with `mode`: the program does not start, says why, and reads none of them.
  void expectSettingsFolderRefused(uid_t owner, mode_t mode, const std::string& says) {
    const fs::path home = temp_.path() / "home";
    const fs::path folder = home / ".config" / "kestrix";
    writePlantedSettings(folder / "settings");
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    if (owner != 0) {
      ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
      ASSERT_EQ(::chown((folder / "settings").c_str(), owner, owner), 0);
    }
    fs::create_directories(temp_.path() / "runtime");
    const PrivateFolderRun r = runKestrixAlone(
        {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (temp_.path() / "runtime").string(), "PATH=/usr/bin:/bin"},
        "--demo --menu-png '" + (temp_.path() / "menu.png").string() + "'");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("the settings folder " + folder.string() + ": " + says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("HideMenuBarIcon"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(temp_.path() / "menu.png"));
  }

  kx_test::TempFolder temp_{"kx-shell-private"};
};

}  // namespace

TEST_F(ShellPrivateFolders, WithoutAHomeFolderItRefusesToStartAndNeverReadsTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs privilege: running as other users in a mount namespace takes root";
  writePlantedSettings(temp_.path() / "planted");
  const fs::path output = temp_.path() / "output";
  const pid_t child =
      kx_test::spawnChild("run-without-home", {KESTRIX_BINARY, (temp_.path() / "planted").string(), output.string()});
  ASSERT_GT(child, 0);
  const int status = kx_test::waitChild(child, std::chrono::seconds(240));
  if (status == 90) GTEST_SKIP() << "needs privilege: a mount namespace of its own (CAP_SYS_ADMIN)";
  const std::string said = slurp(output);
  EXPECT_EQ(status, 2) << said;
  EXPECT_NE(said.find("[shell] ERROR: no home folder"), std::string::npos) << said;
  EXPECT_NE(said.find("54321"), std::string::npos) << said;
  EXPECT_EQ(said.find("HideMenuBarIcon"), std::string::npos) << said;  // the planted settings were not read
  EXPECT_EQ(said.find("launch:"), std::string::npos) << said;
}

TEST_F(ShellPrivateFolders, ASettingsFolderOthersMayWriteIsNeverRead) {
  expectSettingsFolderRefused(0, 0777, "can be written by others (mode 0777)");
}

TEST_F(ShellPrivateFolders, AnotherUsersSettingsFolderIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs privilege: giving a folder to another user takes root";
  expectSettingsFolderRefused(kOtherUser, 0700, "is owned by user id 54322");
}
