// Runs the crash service's child program (posix_spawn, with a time limit) in a folder of its own,
// and reads what it told the test.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/build_info.h"
#include "platform/testing/repetitions.h"

extern char** environ;

inline constexpr int kCrashesChildCannotMount = 77;
inline constexpr int kCrashesChildCannotDropPrivileges = 78;

// The user and group a child runs as, when not the test's own.
struct CrashesChildUser {
  uid_t uid;
  gid_t gid;
};

struct CrashesChildRun {
  int status = -1;
  bool timedOut = false;
  std::vector<std::string> told;  // the lines of CRASHES_CHILD_OUT

  bool diedBy(int signo) const { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }
  // The child could not be given its read-only folders (no right to mount).
  bool couldNotMount() const { return exitedWith(kCrashesChildCannotMount); }
  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  // The words after `key` on the lines that start with it.
  std::vector<std::string> values(const std::string& key) const {
    std::vector<std::string> found;
    for (const auto& line : told)
      if (line.rfind(key + " ", 0) == 0) found.push_back(line.substr(key.size() + 1));
    return found;
  }
};

// Starts the child in a mount namespace of its own in which each of `readOnly` is a read-only bind
// mount of itself (unwritable even for root, which file modes do not stop) and each of `full` is
// a small file system with no space left. Between fork and exec only system calls run. The child
// exits with kCrashesChildCannotMount when a mount fails. With `user`, it then runs as that user
// alone (no other groups), or exits with kCrashesChildCannotDropPrivileges.
inline pid_t spawnWithReadOnlyFolders(const std::string& program, char* const argv[], char* const envp[],
                                      const std::string& err, const std::vector<std::filesystem::path>& readOnly,
                                      const std::vector<std::filesystem::path>& full = {},
                                      std::optional<CrashesChildUser> user = std::nullopt) {
  std::vector<std::string> folders, fullFolders, ballasts;
  for (const auto& f : readOnly) folders.push_back(f.string());
  for (const auto& f : full) {
    fullFolders.push_back(f.string());
    ballasts.push_back((f / "ballast").string());
  }
  static char block[4096];
  const pid_t pid = fork();
  if (pid != 0) return pid < 0 ? 0 : pid;
  if ((!folders.empty() || !fullFolders.empty()) &&
      (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
    _exit(kCrashesChildCannotMount);
  for (const auto& f : folders)
    if (mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, f.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(kCrashesChildCannotMount);
  for (std::size_t i = 0; i < fullFolders.size(); ++i) {
    if (mount("tmpfs", fullFolders[i].c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) _exit(kCrashesChildCannotMount);
    const int ballast = open(ballasts[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    while (ballast >= 0 && write(ballast, block, sizeof block) > 0) {}
  }
  const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) dup2(fd, 2);
  if (user && (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0))
    _exit(kCrashesChildCannotDropPrivileges);
  execve(program.c_str(), argv, envp);
  _exit(127);
}

// `folder` holds the child's data, caches and output; the same folder for two runs means the
// second run is the next launch of the first. The folders in `readOnly` (existing ones) cannot be
// written by that run, and those in `full` have no space left in it. With `user` the run is that
// user's (the folder must be theirs).
inline CrashesChildRun runCrashesChild(const std::filesystem::path& folder, const std::string& mode,
                                       const std::map<std::string, std::string>& extraEnvironment = {},
                                       int timeoutSeconds = 60, const std::vector<std::filesystem::path>& readOnly = {},
                                       const std::vector<std::filesystem::path>& full = {},
                                       std::optional<CrashesChildUser> user = std::nullopt) {
  CrashesChildRun run;
  // Children that run at once in one folder tell apart by their label.
  const auto labelled = extraEnvironment.find("CRASHES_CHILD_LABEL");
  const std::string label = mode + (labelled != extraEnvironment.end() ? "-" + labelled->second : "");
  const std::string out = (folder / ("told-" + label)).string();
  std::filesystem::remove(out);
  std::map<std::string, std::string> overrides = {
      {"XDG_DATA_HOME", (folder / "data").string()},
      {"XDG_CACHE_HOME", (folder / "cache").string()},
      {"XDG_CONFIG_HOME", (folder / "config").string()},
      {"CRASHES_CHILD_OUT", out},
      {"BEACON_DISABLE", ""},
      // Nothing leaves this machine: without a test server, sends go to a closed loopback port.
      {"CRASHES_CHILD_LOG_URL", "http://127.0.0.1:9"},
  };
  for (const auto& [key, value] : extraEnvironment) overrides[key] = value;
  std::vector<std::string> env;
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!overrides.count(key)) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = CRASHES_CHILD_PATH;
  std::string modeArg = mode;
  char* argv[] = {program.data(), modeArg.data(), nullptr};

  const std::string err = (folder / ("stderr-" + label)).string();
  pid_t pid = 0;
  if (!readOnly.empty() || !full.empty() || user) {
    pid = spawnWithReadOnlyFolders(program, argv, envp.data(), err, readOnly, full, user);
    if (pid == 0) return run;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
  }
  const timespec pause = {0, 10 * 1000 * 1000};
  for (int waited = 0;; ++waited) {
    if (waitpid(pid, &run.status, WNOHANG) == pid) break;
    if (waited > timeoutSeconds * 100) {
      kill(pid, SIGKILL);
      waitpid(pid, &run.status, 0);
      run.timedOut = true;
      break;
    }
    nanosleep(&pause, nullptr);
  }
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) run.told.push_back(line);
  return run;
}

// The runs of a race a test makes: `fallback` (a few in the suite, the full count under
// tools/stress-tests.sh: kx_test::repetitions), or exactly what KX_STRESS_RUNS asks.
inline int stressRunsOr(int fallback) {
  const char* asked = std::getenv("KX_STRESS_RUNS");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : fallback;
}

// Runs `runOne(i)` for i = 0 to runs - 1, `atOnce` of them at a time, each on a thread of its own.
template <typename RunOne>
void runInBatches(int runs, int atOnce, const RunOne& runOne) {
  for (int first = 0; first < runs; first += atOnce) {
    std::vector<std::thread> batch;
    for (int i = first; i < std::min(runs, first + atOnce); ++i) batch.emplace_back(runOne, i);
    for (auto& t : batch) t.join();
  }
}

// The first folder called `name` under `root` (the child's data or caches).
inline std::optional<std::filesystem::path> findFolder(const std::filesystem::path& root, const std::string& name) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
    if (it->path().filename() == name && it->is_directory(ec)) return it->path();
  return std::nullopt;
}

// The pid the child told.
inline long toldPid(const CrashesChildRun& run) {
  const auto pids = run.values("pid");
  return pids.empty() ? -1 : std::stol(pids.front());
}

// The crash service's folder of reports in the child's data folder, made as the program makes it
// (private), before any launch.
inline std::filesystem::path layOutCrashesFolder(const std::filesystem::path& folder) {
  std::filesystem::path path = folder;
  for (const char* part : {"data", KX_BUNDLE_IDENTIFIER, "io.beacon", "crashes"}) {
    path /= part;
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  return path;
}

// The crash service's own folder under the child's data folder.
inline std::filesystem::path crashesFolder(const std::filesystem::path& folder) {
  return findFolder(folder / "data", "crashes").value_or(std::filesystem::path());
}
