// The reopen channel: a later copy reaches the running one through a socket beside the one-copy
// lock, and nothing is asked or served through a folder others could write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "platform/app/directories.h"
#include "platform/app/instance_lock.h"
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

// The socket goes where the one-copy lock goes, by the lock's own check: a runtime folder others
// may only read holds both; one others may write, or a symbolic link, holds neither, and both go to
// the cache folder, which the lock makes for itself (mode 0700). The channel works wherever it is.
TEST(ReopenChannel, TheSocketGoesWhereTheLockGoes) {
  kx_test::TempFolder temp("kx-reopen");
  ASSERT_TRUE(temp.created());
  const fs::path readable = temp.path() / "readable", writable = temp.path() / "writable", real = temp.path() / "real",
                 link = temp.path() / "link";
  ASSERT_TRUE(fs::create_directory(readable));
  ASSERT_EQ(::chmod(readable.c_str(), 0755), 0);
  ASSERT_TRUE(fs::create_directory(writable));
  ASSERT_EQ(::chmod(writable.c_str(), 0777), 0);
  ASSERT_TRUE(fs::create_directory(real));
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  fs::create_directory_symlink(real, link);
  const fs::path cache = platform::userCacheDirectory() / "kx-test";
  struct Case {
    fs::path runtime;
    fs::path expected;
    const char* passedOverBecause;  // what the lock's warning says; empty when the runtime folder is used
  };
  for (const Case& c : {Case{readable, readable, ""}, Case{writable, cache, "can be written by others"},
                        Case{link, cache, "is a symbolic link"}}) {
    SCOPED_TRACE(c.runtime.string());
    RuntimeFolder scope(c.runtime);
    std::error_code ignored;
    fs::remove_all(cache, ignored);
    const platform::InstanceLock lock("kx-test");
    ASSERT_EQ(lock.state(), platform::InstanceLock::State::Acquired) << lock.error();
    EXPECT_EQ(lock.path(), c.expected / "kx-test.lock");
    if (*c.passedOverBecause) {
      EXPECT_NE(lock.warning().find(c.passedOverBecause), std::string::npos) << lock.warning();
      struct stat st {};
      ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_EQ(lock.warning(), "");
    }

    int reopened = 0;
    auto channel = platform::ReopenChannel::listen("kx-test", [&] {
      ++reopened;
      platform::Executor::shared().stopMain();
    });
    ASSERT_TRUE(channel) << channel.errorMessage();
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(c.expected / "kx-test.reopen")));
    auto asked = std::async(std::launch::async, [] { return platform::ReopenChannel::ask("kx-test", 10s).ok(); });
    platform::Executor::shared().runMain();
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(reopened, 1);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(writable / "kx-test.reopen")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(real / "kx-test.reopen")));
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
