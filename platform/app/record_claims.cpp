#include "platform/app/record_claims.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace platform {
namespace {

// A lock of the one open file description the process has of the file: the process's holders share
// it, and it goes when the process closes the file or ends.
bool lockRange(int fd, short type, std::int64_t start, std::int64_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

RecordClaims::RecordClaims(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<const UniqueFd>> opened;
  std::lock_guard hold(mutex);
  std::weak_ptr<const UniqueFd>& shared = opened[file.string()];
  file_ = shared.lock();
  if (file_) return;
  file_ = std::make_shared<const UniqueFd>(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  shared = file_;
}

bool RecordClaims::claim(std::int64_t number) { return fd() < 0 || number < 0 || lockRange(fd(), F_WRLCK, number, 1); }

void RecordClaims::release(std::int64_t number) {
  if (fd() >= 0 && number >= 0) lockRange(fd(), F_UNLCK, number, 1);
}

std::vector<std::pair<std::int64_t, std::int64_t>> RecordClaims::heldElsewhere() const {
  std::vector<std::pair<std::int64_t, std::int64_t>> held;
  if (fd() < 0) return held;
  constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
  // Each answer is the first lock of another process from `from` on; its adjacent claims are one
  // range. Bounded: a store with more ranges than this out at once is not sent from twice.
  for (std::int64_t from = 0; from >= 0 && held.size() < 4096;) {
    struct flock probe;
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(from);
    probe.l_len = 0;  // to the end
    if (::fcntl(fd(), F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) break;
    const std::int64_t first = probe.l_start;
    const std::int64_t last = probe.l_len == 0 ? kEnd : first + probe.l_len - 1;
    held.emplace_back(first, last);
    if (last == kEnd) break;
    from = last + 1;
  }
  return held;
}

}  // namespace platform
