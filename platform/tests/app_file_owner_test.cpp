// The descriptor owner and the helper that keeps a damaged file beside itself.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/app/move_aside.h"
#include "platform/app/unique_fd.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(UniqueFd, ClosesOnceWhenItGoesAndHandsOverOnMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    platform::UniqueFd first(raw);
    platform::UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    platform::UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  platform::UniqueFd released(raw);
  EXPECT_EQ(released.release(), raw);
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

// A close that fails is told to the caller that asks (here a descriptor someone else closed).
TEST(UniqueFd, AnExplicitCloseAnswersItsError) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  platform::UniqueFd fd(raw);
  ASSERT_EQ(::close(raw), 0);
  EXPECT_EQ(fd.close(), EBADF);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.close(), 0);  // nothing held any more
}

// Three damaged files at one name within the same moment each keep their bytes under a name of
// their own: a later one never replaces an earlier one.
TEST(MoveAside, KeepsEveryDamagedFileUnderANameOfItsOwn) {
  kx_test::TempFolder temp("kx-move-aside");
  ASSERT_TRUE(temp.created());
  const fs::path file = temp.path() / "Logs.sqlite";
  std::set<fs::path> kept;
  for (const char* bytes : {"first", "second", "third"}) {
    std::ofstream(file, std::ios::binary) << bytes;
    const auto aside = platform::moveAside(file);
    ASSERT_TRUE(aside) << aside.errorMessage();
    EXPECT_EQ(aside->filename().string().rfind("Logs.sqlite.corrupt-", 0), 0u) << *aside;
    EXPECT_TRUE(platform::isMovedAside(aside->filename().string()));
    EXPECT_EQ(contentsOf(*aside), bytes);
    kept.insert(*aside);
  }
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_FALSE(fs::exists(file));
}

// The numbered names never run out: with the first 300 numbers of this second (and of the next,
// should the clock pass into it) taken already, the file still gets a name of its own, and the
// names taken keep their contents.
TEST(MoveAside, NamesNeverRunOutWithinOneSecond) {
  kx_test::TempFolder temp("kx-move-aside");
  ASSERT_TRUE(temp.created());
  const fs::path file = temp.path() / "report";
  for (std::time_t when : {std::time(nullptr), std::time(nullptr) + 1}) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = file.string() + ".corrupt-" + stamp;
    std::ofstream(base) << "taken";
    for (int n = 2; n <= 300; ++n) std::ofstream(base + "-" + std::to_string(n)) << "taken";
  }
  std::ofstream(file) << "damaged";
  const auto aside = platform::moveAside(file);
  ASSERT_TRUE(aside) << aside.errorMessage();
  EXPECT_EQ(contentsOf(*aside), "damaged");
  EXPECT_FALSE(fs::exists(file));
  int taken = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) taken += contentsOf(entry.path()) == "taken";
  EXPECT_EQ(taken, 600) << "no name taken before is replaced";
}

// The entry itself moves: a planted link stays a link and what it points to is not touched.
TEST(MoveAside, MovesALinkNotItsTarget) {
  kx_test::TempFolder temp("kx-move-aside");
  ASSERT_TRUE(temp.created());
  const fs::path target = temp.path() / "elsewhere";
  std::ofstream(target) << "not ours";
  const fs::path file = temp.path() / "report";
  fs::create_symlink(target, file);
  const auto aside = platform::moveAside(file);
  ASSERT_TRUE(aside) << aside.errorMessage();
  EXPECT_TRUE(fs::is_symlink(*aside));
  EXPECT_EQ(contentsOf(target), "not ours");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST(MoveAside, AMissingFileIsAnErrorNamingIt) {
  kx_test::TempFolder temp("kx-move-aside");
  ASSERT_TRUE(temp.created());
  const auto aside = platform::moveAside(temp.path() / "gone");
  ASSERT_FALSE(aside);
  EXPECT_TRUE(aside.failedWith(platform::kFileErrorDomain, ENOENT)) << aside.errorMessage();
  EXPECT_NE(aside.errorMessage().find("gone"), std::string::npos);
}
