// Claims held by other processes, as the kernel's record locks say: every range is found, whatever
// order the other processes took their claims in. The other processes are forked children that lock
// the claims file's bytes through a file description of their own, as another copy of the program
// does, and hold them until the test lets them go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/app/record_claims.h"
#include "platform/testing/temp_folder.h"

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A process holding claims on the file until it is let go (its end drops them).
class ClaimHolder {
 public:
  // Forks a child that locks each number of `numbers`, one byte each, then says so on a pipe and
  // waits for the test's end of the other pipe to close. Only system calls run in the child.
  ClaimHolder(const std::filesystem::path& file, const std::vector<std::int64_t>& numbers) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      char ok = fd >= 0 ? 1 : 0;
      for (std::int64_t n : numbers) {
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(n);
        lock.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ok = 0;
      }
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char ignored;
      while (::read(release[0], &ignored, 1) > 0) {}
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char ok = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~ClaimHolder() {
    if (releaseFd_ >= 0) ::close(releaseFd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ClaimHolder(const ClaimHolder&) = delete;
  ClaimHolder& operator=(const ClaimHolder&) = delete;

  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  bool holding_ = false;
};

TEST(RecordClaims, EveryRangeOfEveryOtherProcessIsFound) {
  kx_test::TempFolder temp("kx-claims");
  ASSERT_TRUE(temp.created());
  const auto file = temp.path() / "claims";
  platform::RecordClaims own(file);
  ASSERT_TRUE(own.claim(1));
  struct Case {
    const char* name;
    std::vector<std::int64_t> first, second;  // each holder's claims, the first holder's taken first
    Ranges expected;
  };
  const Case cases[] = {
      // The kernel answers with the first holder's locks before the second's: the second's lower
      // ones lie before what it answers.
      {"the later copy's claims lie below and between",
       {10, 11, 12, 30},
       {5, 20},
       {{5, 5}, {10, 12}, {20, 20}, {30, 30}}},
      {"one copy's claims above the other's", {3}, {7, 8}, {{3, 3}, {7, 8}}},
      {"adjacent claims of two copies are one range", {6}, {4, 5}, {{4, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimHolder first(file, c.first);
    ASSERT_TRUE(first.holding());
    ClaimHolder second(file, c.second);
    ASSERT_TRUE(second.holding());
    EXPECT_EQ(own.heldElsewhere(), c.expected);
    EXPECT_FALSE(own.claim(c.second.front()));
  }
  EXPECT_EQ(own.heldElsewhere(), Ranges{});  // the holders ended: their claims went with them
}

}  // namespace
