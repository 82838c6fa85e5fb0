#pragma once
// Real second processes for the tests: the test program starts itself again (posix_spawn of
// /proc/self/exe, so no thread of the parent is copied) with a role name and arguments in its
// environment. A global test environment runs the role before any test and exits with its status.
//
//   const kx_test::ChildRole writer("write-keys", [](const std::vector<std::string>& args) { ...; return 0; });
//   pid_t pid = kx_test::spawnChild("write-keys", {"a", "b"});
//   EXPECT_EQ(kx_test::waitChild(pid, 30s), 0);

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kx_test {

using ChildMain = std::function<int(const std::vector<std::string>& args)>;

inline std::map<std::string, ChildMain>& childRoles() {
  static std::map<std::string, ChildMain> roles;
  return roles;
}

struct ChildRole {
  ChildRole(const std::string& name, ChildMain main) { childRoles()[name] = std::move(main); }
};

class ChildRoleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv("KX_CHILD_ROLE");
    if (role == nullptr) return;
    std::vector<std::string> args;
    for (int i = 0;; ++i) {
      const char* arg = std::getenv(("KX_CHILD_ARG" + std::to_string(i)).c_str());
      if (arg == nullptr) break;
      args.emplace_back(arg);
    }
    auto found = childRoles().find(role);
    std::exit(found == childRoles().end() ? 120 : found->second(args));
  }
};

inline const bool kChildRoleEnvironmentAdded = (::testing::AddGlobalTestEnvironment(new ChildRoleEnvironment), true);

// Starts a program (args[0] is its path) with exactly this environment ("NAME=value" entries), its
// output and errors written to the file `output`, made anew; -1 when it could not be started.
inline pid_t spawnProgram(std::vector<std::string> args, std::vector<std::string> env, const std::string& output) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts this test program again in the given role. Its gtest output goes to /dev/null.
inline pid_t spawnChild(const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("KX_CHILD_", 0) != 0) env.emplace_back(*e);
  env.push_back("KX_CHILD_ROLE=" + role);
  for (std::size_t i = 0; i < args.size(); ++i) env.push_back("KX_CHILD_ARG" + std::to_string(i) + "=" + args[i]);
  // The role runs before the tests only when some test is selected: select the caller's own.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = "--gtest_filter=";
  filter += test ? std::string(test->test_suite_name()) + "." + test->name() : "*";
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child's exit status; 128 + signal when a signal ended it; -1 when it outlived the limit (it
// is then killed) or could not be waited for.
inline int waitChild(pid_t pid, std::chrono::seconds limit) {
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kx_test
