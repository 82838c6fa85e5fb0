#pragma once
// Another process's descriptors as the kernel shows them (/proc/<pid>/fd), and whether it has
// settled into sleep(1)'s wait: a program just started may still hold a library its loader opened,
// so a test reads the table of a `sleep` once it sleeps.

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kx_test {

// Each open descriptor's number and what it names ("pipe:[1234]", "/dev/null", ...).
inline std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), ec).string();
  return fds;
}

// Whether the process waits in clock_nanosleep now (the kernel's /proc/<pid>/syscall).
inline bool sleepsInClockNanosleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_clock_nanosleep;
}

}  // namespace kx_test
