// Runs the crash service's child program (posix_spawn, with a time limit) in a folder of its own,
// and reads what it told the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/net/testing/loopback_http_server.h"

extern char** environ;

struct CrashesChildRun {
  int status = -1;
  bool timedOut = false;
  std::vector<std::string> told;  // the lines of CRASHES_CHILD_OUT

  bool diedBy(int signo) const { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }
  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  // The words after `key` on the lines that start with it.
  std::vector<std::string> values(const std::string& key) const {
    std::vector<std::string> found;
    for (const auto& line : told)
      if (line.rfind(key + " ", 0) == 0) found.push_back(line.substr(key.size() + 1));
    return found;
  }
};

// `folder` holds the child's data, caches and output; the same folder for two runs means the
// second run is the next launch of the first.
inline CrashesChildRun runCrashesChild(const std::filesystem::path& folder, const std::string& mode,
                                       const std::map<std::string, std::string>& extraEnvironment = {},
                                       int timeoutSeconds = 60) {
  CrashesChildRun run;
  const std::string out = (folder / ("told-" + mode)).string();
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string err = (folder / ("stderr-" + mode)).string();
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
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

// How often each log reached the server, by type and id.
inline std::map<std::string, std::map<std::string, int>> arrivalsByType(
    const platform::testing::LoopbackHttpServer& server) {
  std::map<std::string, std::map<std::string, int>> found;
  for (const auto& request : server.requests()) {
    if (request.path != "/logs") continue;
    const nlohmann::json body = nlohmann::json::parse(request.body);
    for (const auto& log : body.at("logs")) ++found[log.at("type").get<std::string>()][log.value("id", std::string())];
  }
  return found;
}

// The runs of a race a test makes: `fallback`, or what KX_STRESS_RUNS asks (the stress runs use 200).
inline int stressRunsOr(int fallback) {
  const char* asked = std::getenv("KX_STRESS_RUNS");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : fallback;
}
