// The reopen channel: a later copy reaches the running one through a socket in the user's own
// runtime folder, and nothing is asked or served through a folder others could reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "platform/app/reopen_channel.h"
#include "platform/exec/executor.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Points $XDG_RUNTIME_DIR at a folder of the test's own for as long as it lives.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const fs::path& folder) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ReopenChannel, ALaterCopysRequestRunsTheHandlerAndIsAnswered) {
  kx_test::TempFolder temp("kx-reopen");
  ASSERT_TRUE(temp.created());
  const fs::path runtime = temp.path() / "runtime";
  ASSERT_TRUE(fs::create_directory(runtime));
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  RuntimeFolder scope(runtime);

  // Nobody listens yet: asking fails at once.
  EXPECT_FALSE(platform::ReopenChannel::ask("kx-test", 1s));

  int reopened = 0;
  auto channel = platform::ReopenChannel::listen("kx-test", [&] {
    ++reopened;
    platform::Executor::shared().stopMain();
  });
  ASSERT_TRUE(channel) << channel.errorMessage();
  struct stat st {};
  ASSERT_EQ(::lstat((runtime / "kx-test.reopen").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto asked = std::async(std::launch::async, [] { return platform::ReopenChannel::ask("kx-test", 10s).ok(); });
  platform::Executor::shared().runMain();
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(reopened, 1);

  // The socket goes with the channel.
  channel->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / "kx-test.reopen")));
}

TEST(ReopenChannel, AFolderOthersCanReachIsRefusedBothWays) {
  kx_test::TempFolder temp("kx-reopen");
  ASSERT_TRUE(temp.created());
  const fs::path open = temp.path() / "open", real = temp.path() / "real", link = temp.path() / "link";
  ASSERT_TRUE(fs::create_directory(open));
  // Readable by others but writable only by us: good enough for the lock, not for a socket that
  // others could connect to. (A folder others may write is not used for the lock at all.)
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(fs::create_directory(real));
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  fs::create_directory_symlink(real, link);
  struct Case {
    fs::path folder;
    const char* problem;
  };
  for (const Case& c : {Case{open, "open to other users"}, Case{link, "is not a folder"}}) {
    SCOPED_TRACE(c.folder.string());
    RuntimeFolder scope(c.folder);
    auto listened = platform::ReopenChannel::listen("kx-test", [] {});
    ASSERT_FALSE(listened);
    EXPECT_NE(listened.errorMessage().find(c.problem), std::string::npos) << listened.errorMessage();
    auto asked = platform::ReopenChannel::ask("kx-test", 1s);
    ASSERT_FALSE(asked);
    EXPECT_NE(asked.errorMessage().find(c.problem), std::string::npos) << asked.errorMessage();
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.folder / "kx-test.reopen")));
  }
}

// A plain file where the socket would be is never taken for it, nor removed.
TEST(ReopenChannel, AFileInTheSocketsPlaceIsLeftAlone) {
  kx_test::TempFolder temp("kx-reopen");
  ASSERT_TRUE(temp.created());
  const fs::path runtime = temp.path() / "runtime";
  ASSERT_TRUE(fs::create_directory(runtime));
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  RuntimeFolder scope(runtime);
  {
    std::FILE* f = std::fopen((runtime / "kx-test.reopen").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_FALSE(platform::ReopenChannel::ask("kx-test", 1s));
  EXPECT_FALSE(platform::ReopenChannel::listen("kx-test", [] {}));
  EXPECT_TRUE(fs::is_regular_file(runtime / "kx-test.reopen"));
}

}  // namespace
