// Files under the telemetry directory, with XDG_DATA_HOME pointed at a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/app_identity.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class FileUtilityTest : public ::testing::Test {
 protected:
  // XDG_DATA_HOME is pointed at the temporary folder before the cached directory is reset, so the
  // next lookup works from the new value. Log messages are collected under a mutex, and each
  // message is built by calling m().
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    root_ = temp_.path();
    // Any earlier value is kept so that TearDown can restore it, or unset the variable if there
    // was none.
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldData_ = old;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    BCUtility::resetBeaconDirectoryForTesting();
    BCLogger::resetForTesting();
    BCLogger::setLogHandler([this](const BCLogMessageProvider& m, BCLogLevel level, const std::string&, const char*,
                                   const char*, uint32_t) {
      std::lock_guard<std::mutex> guard(lock_);
      logged_.push_back({level, m()});
    });
  }
  void TearDown() override {
    BCLogger::resetForTesting();
    BCUtility::resetBeaconDirectoryForTesting();
    if (oldData_)
      ::setenv("XDG_DATA_HOME", oldData_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // The expected directory is the data home, then the bundle identifier, then "io.beacon".
  fs::path expectedDirectory() const {
    return root_ / "data" / platform::AppIdentity::main().bundleIdentifier / "io.beacon";
  }
  BCData bytes(const std::string& s) { return BCData(s.begin(), s.end()); }

  struct Entry {
    unsigned level;
    std::string text;
  };
  kx_test::TempFolder temp_{"kx_bcfiles"};
  fs::path root_;
  std::optional<std::string> oldData_;
  std::mutex lock_;
  std::vector<Entry> logged_;
};

TEST_F(FileUtilityTest, DirectoryIsUnderDataHomeAndPrivate) {
  fs::path dir = BCUtility::beaconDirectoryURL();
  EXPECT_EQ(dir, expectedDirectory());
  ASSERT_TRUE(fs::is_directory(dir));
  // Only the owner's read, write and execute bits are set, both on the directory and on its
  // bundle-identifier parent.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Worked out once: a changed environment does not move it until reset.
  ::setenv("XDG_DATA_HOME", (root_ / "other").c_str(), 1);
  // The directory is worked out once and cached, so the changed variable takes effect only after
  // the reset below.
  EXPECT_EQ(BCUtility::beaconDirectoryURL(), dir);
  BCUtility::resetBeaconDirectoryForTesting();
  EXPECT_EQ(BCUtility::beaconDirectoryURL(),
            root_ / "other" / platform::AppIdentity::main().bundleIdentifier / "io.beacon");
}

TEST_F(FileUtilityTest, CreateLoadOverwriteAndDelete) {
  // The returned path is the telemetry directory joined with the component, and the missing
  // subfolders are created on the way.
  auto url = BCUtility::createFileAtPathComponent("crashes/buffer/a.bin", bytes("one"), true, false);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, expectedDirectory() / "crashes/buffer/a.bin");
  EXPECT_EQ(BCUtility::loadDataForPathComponent("crashes/buffer/a.bin"), bytes("one"));

  // Existing file without overwrite: the URL, contents untouched.
  EXPECT_EQ(BCUtility::createFileAtPathComponent("crashes/buffer/a.bin", bytes("two"), false, false), url);
  EXPECT_EQ(BCUtility::loadDataForPathComponent("crashes/buffer/a.bin"), bytes("one"));
  // Passing true as the last argument replaces the existing contents.
  EXPECT_EQ(BCUtility::createFileAtPathComponent("crashes/buffer/a.bin", bytes("two"), false, true), url);
  EXPECT_EQ(BCUtility::loadDataForPathComponent("crashes/buffer/a.bin"), bytes("two"));

  // No data: an empty file.
  ASSERT_TRUE(BCUtility::createFileAtPathComponent("empty", std::nullopt, false, false));
  EXPECT_EQ(BCUtility::loadDataForPathComponent("empty"), BCData{});

  EXPECT_TRUE(BCUtility::fileExistsForPathComponent("crashes/buffer/a.bin"));
  EXPECT_TRUE(BCUtility::deleteItemForPathComponent("crashes/buffer/a.bin"));
  EXPECT_FALSE(BCUtility::fileExistsForPathComponent("crashes/buffer/a.bin"));
  EXPECT_EQ(BCUtility::loadDataForPathComponent("crashes/buffer/a.bin"), std::nullopt);
  EXPECT_TRUE(logged_.empty());  // a missing file loads quietly
}

TEST_F(FileUtilityTest, MissingItemsAnswerFailureWithDebugMessages) {
  EXPECT_FALSE(BCUtility::deleteItemForPathComponent("nothing"));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].level, BCLogLevelDebug);
  // rfind with position 0 tests whether the text starts with the prefix, so the error detail after
  // ": " may vary.
  EXPECT_EQ(logged_[0].text.rfind("Couldn't remove item at " + (expectedDirectory() / "nothing").string() + ": ", 0),
            0u);

  EXPECT_EQ(BCUtility::contentsOfDirectory("no-such-folder", {}), std::nullopt);
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[1].level, BCLogLevelDebug);
  EXPECT_EQ(logged_[1].text.rfind("Couldn't get files in the directory \"no-such-folder\": ", 0), 0u);

  // Null or empty inputs fail without logging anything, so the count stays at 2.
  EXPECT_FALSE(BCUtility::deleteFileAtURL(std::nullopt));
  EXPECT_EQ(BCUtility::contentsOfDirectory("", {}), std::nullopt);
  EXPECT_EQ(BCUtility::contentsOfDirectory(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(BCUtility::createFileAtPathComponent(std::nullopt, bytes("x"), false, false), std::nullopt);
  EXPECT_EQ(BCUtility::fullURLForPathComponent(std::nullopt), std::nullopt);
  EXPECT_EQ(logged_.size(), 2u);
}

TEST_F(FileUtilityTest, ListsFoldersAndCreatesThem) {
  auto folder = BCUtility::createDirectoryForPathComponent("crashes/attachments");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(fs::is_directory(*folder));
  BCUtility::createFileAtPathComponent("crashes/attachments/b", bytes("b"), false, false);
  BCUtility::createFileAtPathComponent("crashes/attachments/a", bytes("a"), false, false);
  auto listed = BCUtility::contentsOfDirectory("crashes/attachments", {"NSURLNameKey"});
  ASSERT_TRUE(listed.has_value());
  // The listing is sorted by name even though "b" was created first.
  EXPECT_EQ(*listed, (std::vector<fs::path>{*folder / "a", *folder / "b"}));
  // A ".." that stays inside the folder gives the same listing.
  EXPECT_EQ(BCUtility::contentsOfDirectory("crashes/attachments/../attachments", {}), listed);
  EXPECT_TRUE(BCUtility::deleteFileAtURL(*folder));  // a folder goes with its contents
  EXPECT_FALSE(fs::exists(*folder));
}

// Paths must stay inside the telemetry directory.
TEST_F(FileUtilityTest, RefusesPathsThatLeaveTheDirectory) {
  fs::path outside = root_ / "outside.txt";
  { std::ofstream(outside) << "keep"; }
  // The cases are relative escapes, a bare "..", an absolute system path, and an absolute path to
  // a file just outside the directory.
  const std::string escaping[] = {"../outside.txt", "a/../../x", "..", "/etc/passwd", outside.string()};
  for (const std::string& path : escaping) {
    SCOPED_TRACE(path);
    size_t before = logged_.size();
    EXPECT_EQ(BCUtility::fullURLForPathComponent(path), std::nullopt);
    EXPECT_EQ(BCUtility::createFileAtPathComponent(path, bytes("x"), true, true), std::nullopt);
    EXPECT_FALSE(BCUtility::deleteItemForPathComponent(path));
    EXPECT_EQ(BCUtility::loadDataForPathComponent(path), std::nullopt);
    EXPECT_FALSE(BCUtility::fileExistsForPathComponent(path));
    // Each refused path adds at least one log message, and the last one is at error level.
    EXPECT_GT(logged_.size(), before);
    EXPECT_EQ(logged_.back().level, BCLogLevelError);
  }
  EXPECT_TRUE(fs::exists(outside));
  // "." names the telemetry directory itself, and deleting it is refused.
  EXPECT_FALSE(BCUtility::deleteItemForPathComponent("."));  // nor the directory itself
  EXPECT_TRUE(fs::is_directory(expectedDirectory()));
  // Inner ".." that stays inside is fine.
  EXPECT_EQ(BCUtility::fullURLForPathComponent("a/../b"), expectedDirectory() / "b");
}

TEST_F(FileUtilityTest, FailedWriteAndUnwritableDirectoryAreReported) {
  // A file where a folder is needed: the parent cannot be created, so the write fails.
  BCUtility::createFileAtPathComponent("blocker", bytes("x"), false, false);
  EXPECT_EQ(BCUtility::createFileAtPathComponent("blocker/child", bytes("y"), false, false), std::nullopt);
  bool sawDirectory = false, sawFile = false;
  for (const auto& e : logged_) {
    sawDirectory |= e.text.rfind("Couldn't create directory at ", 0) == 0;
    sawFile |= e.text.rfind("Couldn't create new file at path ", 0) == 0;
  }
  EXPECT_TRUE(sawDirectory);
  EXPECT_TRUE(sawFile);
  // The telemetry directory itself can be marked as excluded from backup.
  EXPECT_TRUE(BCUtility::disableBackupForDirectoryURL(expectedDirectory()));
}

}  // namespace
