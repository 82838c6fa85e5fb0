#include "platform/app/record_claims.h"

#include <fcntl.h>

#include <algorithm>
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
  // F_OFD_GETLK answers one lock of another process that overlaps the span asked about, not the
  // lowest: the kernel keeps each process's locks together, so with two other copies the answer
  // may be the second one's while the first one's lie before it. Each answer splits the span into
  // the parts before and after the lock, each asked about in turn, until no part holds a lock of
  // another process. Bounded: a store with more ranges than this out at once is not sent from twice.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans = {{0, kEnd}};
  while (!spans.empty() && held.size() < 4096) {
    const auto [from, to] = spans.back();
    spans.pop_back();
    struct flock probe;
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(from);
    probe.l_len = to == kEnd ? 0 : static_cast<off_t>(to - from + 1);  // 0: to the end
    if (::fcntl(fd(), F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) continue;
    const std::int64_t first = std::max<std::int64_t>(probe.l_start, from);
    const std::int64_t last = probe.l_len == 0 ? to : std::min<std::int64_t>(to, probe.l_start + probe.l_len - 1);
    held.emplace_back(first, last);
    if (last < to) spans.emplace_back(last + 1, to);
    if (first > from) spans.emplace_back(from, first - 1);
  }
  // In order, with adjacent claims (of one process or of two) as one range.
  std::sort(held.begin(), held.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const auto& range : held) {
    if (!ranges.empty() && ranges.back().second != kEnd && range.first <= ranges.back().second + 1)
      ranges.back().second = std::max(ranges.back().second, range.second);
    else
      ranges.push_back(range);
  }
  return ranges;
}

}  // namespace platform
