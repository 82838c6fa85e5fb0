// The one-copy lock and the reopen channel: a later copy reaches the running one through a socket
// beside the lock, both found by one rule that depends on the user and the display alone (never
// on the launch's environment), and nothing is asked or served through a folder others could
// write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/app/instance_lock.h"
#include "platform/app/reopen_channel.h"
#include "platform/exec/executor.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::InstanceLock;

namespace {

const std::string kUid = std::to_string(::geteuid());

// The system's places, as folders of the test's own: "runtime" for /run/user, "tmp" for /tmp,
// "home-cache" for the cache folder of the account's home.
class LockPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    roots_ = {temp_.path() / "runtime", temp_.path() / "tmp", temp_.path() / "home-cache"};
    fs::create_directories(roots_.userRuntime);
    fs::create_directories(roots_.shared);
    ASSERT_EQ(::chmod(roots_.shared.c_str(), 01777), 0);
  }
  fs::path userRuntime() const { return roots_.userRuntime / kUid; }
  fs::path shared() const { return roots_.shared / ("kx-test-" + kUid); }
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Asks the channel of `asker`'s copy while `channel` serves the main loop: true when answered.
  static bool askedAndAnswered(const InstanceLock& asker) {
    auto asked = std::async(std::launch::async, [&] { return platform::ReopenChannel::ask(asker, 10s).ok(); });
    platform::Executor::shared().runMain();
    return asked.get();
  }

  kx_test::TempFolder temp_{"kx-reopen"};
  platform::InstanceLockRoots roots_;
  kx_test::ScopedEnvironment environment_;
};

TEST_F(LockPlaces, ALaterCopysRequestRunsTheHandlerAndIsAnswered) {
  fs::create_directory(userRuntime());
  ASSERT_EQ(::chmod(userRuntime().c_str(), 0700), 0);
  const InstanceLock lock("kx-test", ":5", roots_);
  ASSERT_EQ(lock.state(), InstanceLock::State::Acquired) << lock.error();
  const InstanceLock later("kx-test", ":5", roots_);
  ASSERT_EQ(later.state(), InstanceLock::State::HeldElsewhere);

  // Nobody listens yet: asking fails at once. Only the holder of the lock may listen.
  EXPECT_FALSE(platform::ReopenChannel::ask(later, 1s));
  EXPECT_FALSE(platform::ReopenChannel::listen(later, [] {}));

  int reopened = 0;
  auto channel = platform::ReopenChannel::listen(lock, [&] {
    ++reopened;
    platform::Executor::shared().stopMain();
  });
  ASSERT_TRUE(channel) << channel.errorMessage();
  const fs::path socket = userRuntime() / "kx-test@:5.reopen";
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_EQ(modeOf(socket) & 077, 0u);
  EXPECT_TRUE(askedAndAnswered(later));
  EXPECT_EQ(reopened, 1);

  // The socket goes with the channel.
  channel->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// The running copy's answer names what it showed, on one line whatever the handler said; one that
// says nothing answers as a copy that names nothing did, and the asker hears nothing named.
TEST_F(LockPlaces, TheAnswerNamesWhatTheRunningCopyShowed) {
  fs::create_directory(userRuntime());
  ASSERT_EQ(::chmod(userRuntime().c_str(), 0700), 0);
  const InstanceLock lock("kx-test", ":6", roots_);
  ASSERT_EQ(lock.state(), InstanceLock::State::Acquired) << lock.error();
  const InstanceLock later("kx-test", ":6", roots_);
  for (const auto& [shown, heard] : std::vector<std::pair<std::string, std::string>>{
           {"preferences window", "preferences window"}, {"alert \"Two\nlines\"", "alert \"Two lines\""}, {"", ""}}) {
    SCOPED_TRACE(shown);
    auto channel = platform::ReopenChannel::listenAnswering(lock, [&] {
      platform::Executor::shared().stopMain();
      return shown;
    });
    ASSERT_TRUE(channel) << channel.errorMessage();
    auto asked = std::async(std::launch::async, [&] { return platform::ReopenChannel::ask(later, 10s); });
    platform::Executor::shared().runMain();
    const auto answer = asked.get();
    ASSERT_TRUE(answer) << answer.errorMessage();
    EXPECT_EQ(*answer, heard);
  }
}

// Where the lock goes, by the user's runtime folder as found: one of the user's own (others may
// read it) holds it; none at all, one others may write, or a symbolic link, and it goes to the
// user's folder among the temporary files, made for the user alone.
TEST_F(LockPlaces, TheLockGoesToTheUsersRuntimeFolderElseToAPrivateTemporaryOne) {
  struct Case {
    const char* runtime;  // what is at /run/user/<uid>
    bool usesRuntime;
    const char* passedOverBecause;  // what the lock's warning says; empty when none
  };
  for (const Case& c : {Case{"0700", true, ""}, Case{"0755", true, ""}, Case{"absent", false, ""},
                        Case{"0777", false, "can be written by others"}, Case{"link", false, "is a symbolic link"}}) {
    SCOPED_TRACE(c.runtime);
    std::error_code ignored;
    fs::remove_all(userRuntime(), ignored);
    fs::remove_all(shared(), ignored);
    fs::remove_all(temp_.path() / "elsewhere", ignored);
    const std::string what = c.runtime;
    if (what == "link") {
      fs::create_directory(temp_.path() / "elsewhere");
      ASSERT_EQ(::chmod((temp_.path() / "elsewhere").c_str(), 0700), 0);
      fs::create_directory_symlink(temp_.path() / "elsewhere", userRuntime());
    } else if (what != "absent") {
      fs::create_directory(userRuntime());
      ASSERT_EQ(::chmod(userRuntime().c_str(), mode_t(std::stoi(what, nullptr, 8))), 0);
    }
    const InstanceLock lock("kx-test", ":5", roots_);
    ASSERT_EQ(lock.state(), InstanceLock::State::Acquired) << lock.error();
    const fs::path folder = c.usesRuntime ? userRuntime() : shared();
    EXPECT_EQ(lock.path(), folder / "kx-test@:5.lock");
    if (*c.passedOverBecause)
      EXPECT_NE(lock.warning().find(c.passedOverBecause), std::string::npos) << lock.warning();
    else
      EXPECT_EQ(lock.warning(), "");
    if (!c.usesRuntime) {
      EXPECT_EQ(modeOf(shared()), 0700u);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_.path() / "elsewhere" / "kx-test@:5.lock")));

    int reopened = 0;
    auto channel = platform::ReopenChannel::listen(lock, [&] {
      ++reopened;
      platform::Executor::shared().stopMain();
    });
    ASSERT_TRUE(channel) << channel.errorMessage();
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(folder / "kx-test@:5.reopen")));
    const InstanceLock later("kx-test", ":5", roots_);
    EXPECT_TRUE(askedAndAnswered(later));
    EXPECT_EQ(reopened, 1);
  }
}

// A folder in the temporary files that someone else prepared under the user's name (one others
// may write, a symbolic link to a folder of the user's, a plain file, another user's folder) is
// never used: the lock and its socket go to the user's own cache folder instead, with a warning
// that says why, and a later copy meets the first there.
TEST_F(LockPlaces, APreparedTemporaryFolderIsPassedOverForTheCacheFolder) {
  struct Case {
    const char* prepared;
    const char* passedOverBecause;
  };
  std::vector<Case> cases = {
      {"0777", "can be written by others"}, {"link", "is a symbolic link"}, {"file", "is not a folder"}};
  if (::geteuid() == 0) cases.push_back({"another user's", "is owned by user id 65534"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prepared);
    const std::string what = c.prepared;
    std::error_code ignored;
    fs::remove_all(shared(), ignored);
    fs::remove_all(roots_.userCache, ignored);
    fs::remove_all(temp_.path() / "elsewhere", ignored);
    fs::create_directory(temp_.path() / "elsewhere");
    ASSERT_EQ(::chmod((temp_.path() / "elsewhere").c_str(), 0700), 0);
    if (what == "link") {
      fs::create_directory_symlink(temp_.path() / "elsewhere", shared());
    } else if (what == "file") {
      std::FILE* f = std::fopen(shared().c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    } else {
      fs::create_directory(shared());
      ASSERT_EQ(::chmod(shared().c_str(), what == "0777" ? 0777 : 0700), 0);
      if (what != "0777") {
        ASSERT_EQ(::chown(shared().c_str(), 65534, 65534), 0);
      }
    }
    const InstanceLock lock("kx-test", ":5", roots_);
    ASSERT_EQ(lock.state(), InstanceLock::State::Acquired) << lock.error();
    EXPECT_EQ(lock.path().parent_path().parent_path(), roots_.userCache);
    EXPECT_EQ(lock.path().filename(), "kx-test@:5.lock");
    EXPECT_EQ(modeOf(lock.path().parent_path()), 0700u);
    EXPECT_NE(lock.warning().find(c.passedOverBecause), std::string::npos) << lock.warning();
    auto channel = platform::ReopenChannel::listen(lock, [] { platform::Executor::shared().stopMain(); });
    ASSERT_TRUE(channel) << channel.errorMessage();
    const InstanceLock later("kx-test", ":5", roots_);
    EXPECT_EQ(later.state(), InstanceLock::State::HeldElsewhere);
    EXPECT_EQ(later.path(), lock.path());
    EXPECT_TRUE(askedAndAnswered(later));
    // Nothing was put in what was prepared, nor through it.
    EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
    if (fs::is_directory(fs::symlink_status(shared()))) {
      EXPECT_TRUE(fs::is_empty(shared()));
    }
  }
}

// Every spelling of one local display names the server it reaches, and so one lock; another
// host's display, another display number, and no display at all are told apart.
TEST(LockNames, EverySpellingOfOneLocalDisplayIsOneName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (const std::string& spelling : std::vector<std::string>{
           ":7", ":7.0", ":07", ":007.1", "unix:7", "unix/:7", "unix/unix:7", "localhost:7", "LocalHost:7.2",
           "127.0.0.1:7", "tcp/localhost:7", std::string(host) + ":7", std::string(host) + ":07.0"})
    EXPECT_EQ(InstanceLock::instanceName("kx-test", spelling), "kx-test@:7") << spelling;
  EXPECT_EQ(InstanceLock::instanceName("kx-test", ":70"), "kx-test@:70");
  EXPECT_EQ(InstanceLock::instanceName("kx-test", ":0"), "kx-test@:0");
  EXPECT_EQ(InstanceLock::instanceName("kx-test", "other.example:7"), "kx-test@other.example:7");
  EXPECT_EQ(InstanceLock::instanceName("kx-test", ""), "kx-test");
  // Whatever the variable holds, the name is one file name.
  EXPECT_EQ(InstanceLock::instanceName("kx-test", "a b*:1"), "kx-test@a_b_:1");
}

// A copy started without $XDG_RUNTIME_DIR and one started with it (and the other way round), on
// one display, meet at one lock and one channel; another display, or another screen of the same
// server, is told apart as it should be.
TEST_F(LockPlaces, TheLaunchsEnvironmentMovesNeitherTheLockNorTheChannel) {
  const fs::path ownRuntime = temp_.path() / "xdg-runtime";
  fs::create_directory(ownRuntime);
  ASSERT_EQ(::chmod(ownRuntime.c_str(), 0700), 0);
  for (bool firstHasIt : {false, true}) {
    SCOPED_TRACE(firstHasIt ? "first with XDG_RUNTIME_DIR" : "first without XDG_RUNTIME_DIR");
    environment_.set("XDG_RUNTIME_DIR", firstHasIt ? ownRuntime.c_str() : nullptr);
    const InstanceLock first("kx-test", ":7", roots_);
    ASSERT_EQ(first.state(), InstanceLock::State::Acquired) << first.error();
    auto channel = platform::ReopenChannel::listen(first, [] { platform::Executor::shared().stopMain(); });
    ASSERT_TRUE(channel) << channel.errorMessage();

    environment_.set("XDG_RUNTIME_DIR", firstHasIt ? nullptr : ownRuntime.c_str());
    const InstanceLock second("kx-test", ":7.0", roots_);
    EXPECT_EQ(second.state(), InstanceLock::State::HeldElsewhere);
    EXPECT_EQ(second.path(), first.path());
    EXPECT_TRUE(askedAndAnswered(second));
    EXPECT_EQ(InstanceLock("kx-test", "unix:7", roots_).state(), InstanceLock::State::HeldElsewhere);
    EXPECT_EQ(InstanceLock("kx-test", ":8", roots_).state(), InstanceLock::State::Acquired);
    EXPECT_TRUE(fs::is_empty(ownRuntime));
  }
}

// The cache folder of a home whose path is long: the socket's path passes what a socket address
// holds (108 bytes), yet the copy listens there and a later one reaches it; the socket is where
// the rule puts it, for this user alone, and goes with the channel.
TEST_F(LockPlaces, AChannelDeepInALongHomeFolderIsReached) {
  fs::create_directory(shared());
  ASSERT_EQ(::chmod(shared().c_str(), 0777), 0);  // passed over for the cache folder
  roots_.userCache = temp_.path() / std::string(80, 'h') / ".cache";
  const InstanceLock lock("kx-test", ":5", roots_);
  ASSERT_EQ(lock.state(), InstanceLock::State::Acquired) << lock.error();
  ASSERT_EQ(lock.path().parent_path().parent_path(), roots_.userCache);
  const fs::path socket = fs::path(lock.path()).replace_extension(".reopen");
  ASSERT_GT(socket.string().size(), 108u);
  auto channel = platform::ReopenChannel::listen(lock, [] { platform::Executor::shared().stopMain(); });
  ASSERT_TRUE(channel) << channel.errorMessage();
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_EQ(modeOf(socket) & 077, 0u);
  const InstanceLock later("kx-test", ":5", roots_);
  EXPECT_EQ(later.state(), InstanceLock::State::HeldElsewhere);
  EXPECT_TRUE(askedAndAnswered(later));
  channel->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// A plain file where the socket would be is never taken for it, nor removed.
TEST_F(LockPlaces, AFileInTheSocketsPlaceIsLeftAlone) {
  const InstanceLock lock("kx-test", ":5", roots_);
  ASSERT_EQ(lock.state(), InstanceLock::State::Acquired) << lock.error();
  const fs::path socket = shared() / "kx-test@:5.reopen";
  {
    std::FILE* f = std::fopen(socket.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_FALSE(platform::ReopenChannel::ask(lock, 1s));
  EXPECT_FALSE(platform::ReopenChannel::listen(lock, [] {}));
  EXPECT_TRUE(fs::is_regular_file(socket));
}

}  // namespace
