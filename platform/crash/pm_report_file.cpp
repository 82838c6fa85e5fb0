#include "platform/crash/pm_report_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A lock on a whole file held by one open file description (not by the process), so that two
// descriptors of one process conflict like two processes do; released when the file is closed,
// however the process ends.
bool lock_whole_file(int fd, short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Created with no permission at all: the mode says "not locked yet" until the writer holds the
// lock and opens the file to its owner. A launch that finds the file before the lock (see
// pm_report_file_claim) may hold it first: the name is then the launch's to clear, and the writer
// goes on to its next name as if this one were taken.
int create_locked(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat created, named;
  if (!lock_whole_file(fd, F_WRLCK) || fstat(fd, &created) != 0) {
    const int err = errno;
    close(fd);
    errno = (err == EAGAIN || err == EACCES) ? EEXIST : err;
    return -1;
  }
  // A launch that held the file before the lock may have removed it already: the report would go
  // into a file no one can find.
  if (lstat(path, &named) != 0 || named.st_ino != created.st_ino || named.st_dev != created.st_dev) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  if (fchmod(fd, 0600) != 0) {
    const int err = errno;
    unlink(path);
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

bool pm_report_names_prepare(pm_report_names* names, const char* folder, const char* usual_name) {
  memset(names, 0, sizeof *names);
  const char* dot = strrchr(usual_name, '.');
  const int stem = dot != nullptr ? (int)(dot - usual_name) : (int)strlen(usual_name);
  const char* extension = dot != nullptr ? dot : "";
  uint8_t random[16] = {};
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += (size_t)n;
  }
  char hex[sizeof random * 2 + 1];
  for (size_t i = 0; i < sizeof random; i++) snprintf(hex + 2 * i, 3, "%02x", random[i]);
  const int usual = snprintf(names->usual, sizeof names->usual, "%s/%s", folder, usual_name);
  const int own = snprintf(names->own, sizeof names->own, "%s/%.*s-%s-0%s", folder, stem, usual_name, hex, extension);
  if (usual < 0 || (size_t)usual >= sizeof names->usual || own < 0 || (size_t)own >= sizeof names->own) return false;
  names->own_digit = (size_t)own - strlen(extension) - 1;
  return true;
}

int pm_report_file_create(pm_report_names* names, const char** chosen) {
  int fd = create_locked(names->usual);
  if (fd >= 0 || errno != EEXIST) {
    if (fd >= 0 && chosen != nullptr) *chosen = names->usual;
    return fd;
  }
  for (;;) {
    fd = create_locked(names->own);
    if (fd >= 0 || errno != EEXIST) break;
    char& digit = names->own[names->own_digit];
    if (digit == '9') break;
    digit++;
  }
  if (fd >= 0 && chosen != nullptr) *chosen = names->own;
  return fd;
}

bool pm_report_file_in_progress(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0777) == 0) return true;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = !lock_whole_file(fd, F_RDLCK) && (errno == EAGAIN || errno == EACCES);
  close(fd);
  return locked;
}

int pm_report_file_claim(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // A file of mode 0 was never locked: its writer died before the lock, or is about to take it.
  // Opening it to the owner lets the locks below tell which (a writer that comes later finds the
  // name held and writes under its next one).
  if ((st.st_mode & 0777) == 0 && chmod(path, 0600) != 0) return -1;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  struct stat held, now;
  if (locked != 0 || !lock_whole_file(fd, F_RDLCK) || fstat(fd, &held) != 0) {
    close(fd);
    errno = EWOULDBLOCK;
    return -1;
  }
  // Still the file at the name: a launch that held it before may have removed it, and a new report
  // may stand there since.
  if (lstat(path, &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) {
    const int err = lstat(path, &now) != 0 ? ENOENT : EWOULDBLOCK;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::vector<std::string> pm_report_files_remove_unwritten(const char* folder, const char* extension) {
  std::vector<std::string> removed;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return removed;
  const size_t extensionLength = strlen(extension);
  while (const dirent* entry = readdir(dir)) {
    const size_t length = strlen(entry->d_name);
    if (length <= extensionLength || strcmp(entry->d_name + length - extensionLength, extension) != 0) continue;
    const std::string path = std::string(folder) + "/" + entry->d_name;
    // A report with bytes is not claimed here: a launch taking it over meanwhile would pass it by.
    struct stat seen;
    if (lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_size != 0) continue;
    const int fd = pm_report_file_claim(path.c_str());
    if (fd < 0) continue;
    struct stat held;
    // Held, and empty: no writer has it or can take it any more, and it holds nothing to send.
    if (fstat(fd, &held) == 0 && held.st_size == 0 && unlink(path.c_str()) == 0) removed.push_back(entry->d_name);
    close(fd);
  }
  closedir(dir);
  return removed;
}
