// Runs the crasher child (posix_spawn, never fork) with its own caches folder and reads back the
// report it left.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_report.h"
#include "platform/testing/temp_folder.h"

// The parent's environment, copied into the child's below.
extern char** environ;

// The outcome of one crasher run. `status` stays -1 when the spawn fails; `report` stays null when
// no report bytes were found.
struct CrasherRun {
  int status = -1;
  bool timed_out = false;
  std::string stderr_text;
  std::vector<uint64_t> backtrace;  // the child's backtrace() from the crashing function's caller on
  std::vector<uint8_t> report_bytes;
  std::shared_ptr<BCPMCrashReport> report;
  std::string report_error;

  // True only when the child was ended by that signal, not when it exited normally.
  bool died_by(int signo) const { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }
};

// Each run gets a new temporary folder. XDG_CACHE_HOME and PMCRASH_BACKTRACE point the child's
// report and backtrace into it, and the parent's own values of those two variables are dropped so
// the child sees only these.
inline CrasherRun run_crasher(const std::vector<std::string>& args, int timeout_seconds = 60) {
  CrasherRun run;
  kx_test::TempFolder folder("pmcrash-child");
  const std::string cache = (folder.path() / "cache").string();
  const std::string bt = (folder.path() / "backtrace").string();
  const std::string err = (folder.path() / "stderr").string();

  std::vector<std::string> env_strings = {"XDG_CACHE_HOME=" + cache, "PMCRASH_BACKTRACE=" + bt};
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry = *e;
    if (entry.rfind("XDG_CACHE_HOME=", 0) != 0 && entry.rfind("PMCRASH_BACKTRACE=", 0) != 0)
      env_strings.push_back(entry);
  }
  // A core dump of every crash would only slow the tests.
  std::vector<char*> envp;
  // The pointers refer into env_strings, which is not modified again, so they stay valid through
  // posix_spawn.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = {PMCRASH_CRASHER_PATH};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 2 is redirected to the stderr file, truncated on each run.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, PMCRASH_CRASHER_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Polls every 10 ms, so timeout_seconds * 100 polls is about the timeout; 60 seconds gives 6000
  // polls. After that the child is killed with SIGKILL and reaped with a blocking wait.
  const timespec pause = {0, 10 * 1000 * 1000};
  for (int waited = 0;; waited++) {
    const pid_t done = waitpid(pid, &run.status, WNOHANG);
    if (done == pid) break;
    if (waited > timeout_seconds * 100) {
      kill(pid, SIGKILL);
      waitpid(pid, &run.status, 0);
      run.timed_out = true;
      break;
    }
    nanosleep(&pause, nullptr);
  }

  std::ifstream err_in(err);
  run.stderr_text.assign(std::istreambuf_iterator<char>(err_in), std::istreambuf_iterator<char>());
  std::ifstream bt_in(bt);
  // Each line is read as one hexadecimal address; std::stoull throws on a line that is not a
  // number.
  for (std::string line; std::getline(bt_in, line);) run.backtrace.push_back(std::stoull(line, nullptr, 16));
  // The report path lies under the cache folder handed to the child.
  std::ifstream report_in(cache + "/io.kestrix.pmcrash/io.kestrix.crasher/live_report.pmcrash", std::ios::binary);
  run.report_bytes.assign(std::istreambuf_iterator<char>(report_in), std::istreambuf_iterator<char>());
  platform::Error error;
  // Decoding runs only when bytes were read. The error's description is copied whether or not it
  // ran.
  if (!run.report_bytes.empty()) run.report = BCPMCrashReport::initWithData(run.report_bytes, &error);
  run.report_error = error.description;
  return run;
}

// Returns the first thread flagged as crashed, or null when none is.
inline std::shared_ptr<BCPMCrashReportThreadInfo> crashed_thread(const BCPMCrashReport& report) {
  for (const auto& thread : report.threads())
    if (thread->crashed()) return thread;
  return nullptr;
}

inline std::vector<uint64_t> frame_pcs(const BCPMCrashReportThreadInfo& thread) {
  std::vector<uint64_t> pcs;
  // The addresses come out in the report's frame order.
  for (const auto& frame : thread.stackFrames()) pcs.push_back(frame->instructionPointer());
  return pcs;
}

inline bool has_frame_named(const BCPMCrashReportThreadInfo& thread, const std::string& name) {
  for (const auto& frame : thread.stackFrames())
    if (frame->symbolInfo() && frame->symbolInfo()->symbolName() == name) return true;
  return false;
}
