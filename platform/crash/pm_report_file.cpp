#include "platform/crash/pm_report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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
// lock and opens the file to its owner.
int create_locked(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!lock_whole_file(fd, F_WRLCK) || fchmod(fd, 0600) != 0) {
    const int err = errno;
    close(fd);
    unlink(path);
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
