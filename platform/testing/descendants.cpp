// See descendants.h. Everything here runs in a signal handler, so /proc is read with open(2),
// getdents64(2) and read(2) into buffers of fixed size.

#include "platform/testing/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace kx_test {
namespace {

struct Process {
  pid_t pid;
  pid_t parent;
  char state;  // /proc/<pid>/stat's: 'T' or 't' stopped, 'Z' a zombie, 'X' dead
  bool descends;
};

// More processes than a test machine runs; past it the rest are not seen.
constexpr int kMaxProcesses = 32768;
Process table[kMaxProcesses];

bool parseNumber(const char*& at, const char* end, long& value) {
  value = 0;
  const char* start = at;
  while (at < end && *at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
  return at > start;
}

// The parent and state of one process from "pid (name) S ppid ..."; false when it is gone.
bool readProcess(const char* name, Process& process) {
  char path[64] = "/proc/";
  std::size_t length = 6;
  for (const char* c = name; *c != '\0' && length < sizeof path - 6; ++c) path[length++] = *c;
  for (const char* c = "/stat"; *c != '\0'; ++c) path[length++] = *c;
  path[length] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const ssize_t size = ::read(fd, text, sizeof text);
  ::close(fd);
  if (size <= 0) return false;
  // The name is in parentheses and may hold any character, ')' too: the fields follow its last ')'.
  const char* end = text + size;
  const char* close = nullptr;
  for (const char* c = text; c < end; ++c)
    if (*c == ')') close = c;
  if (close == nullptr || end - close < 5) return false;
  const char* at = close + 2;
  process.state = *at;
  at += 2;
  long parent = 0;
  if (!parseNumber(at, end, parent)) return false;
  process.parent = static_cast<pid_t>(parent);
  return true;
}

// Fills the table with the processes /proc lists now and marks this process's descendants;
// answers how many there are in the table.
int scan() {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int count = 0;
  alignas(8) char entries[8192];
  for (;;) {
    const long size = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (size <= 0) break;
    for (long offset = 0; offset < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      const char* at = entry->d_name;
      long pid = 0;
      if (!parseNumber(at, at + sizeof entry->d_name, pid) || *at != '\0' || count == kMaxProcesses) continue;
      Process& process = table[count];
      process.pid = static_cast<pid_t>(pid);
      process.descends = false;
      if (readProcess(entry->d_name, process)) ++count;
    }
  }
  ::close(dir);
  // A process descends when its parent is this one or a descendant; each pass reaches a
  // generation further.
  const pid_t self = ::getpid();
  for (bool grew = true; grew;) {
    grew = false;
    for (int i = 0; i < count; ++i) {
      if (table[i].descends) continue;
      bool descends = table[i].parent == self;
      for (int j = 0; j < count && !descends; ++j) descends = table[j].descends && table[j].pid == table[i].parent;
      if (descends) table[i].descends = grew = true;
    }
  }
  return count;
}

}  // namespace

void endDescendants() {
  // Stopped, a descendant forks no more, so once a scan finds every one stopped it has found them
  // all. A process that does not stop (one in an uninterruptible wait) ends the rounds at their bound.
  int count = 0;
  for (int round = 0; round < 200; ++round) {
    count = scan();
    bool allStopped = true;
    for (int i = 0; i < count; ++i) {
      const char state = table[i].state;
      if (!table[i].descends || state == 'T' || state == 't' || state == 'Z' || state == 'X') continue;
      ::kill(table[i].pid, SIGSTOP);
      allStopped = false;
    }
    if (allStopped) break;
    ::sched_yield();
  }
  for (int i = 0; i < count; ++i)
    if (table[i].descends) ::kill(table[i].pid, SIGKILL);
}

}  // namespace kx_test
