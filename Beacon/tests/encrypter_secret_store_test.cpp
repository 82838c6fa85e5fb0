// The secret store that keeps the encryption keys: permissions it sets and insists on, links it
// refuses to follow, atomic replacement, and keychain-style duplicate handling.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/keychain/secret_store.h"
#include "records_test_support.h"

namespace records_test {
namespace {

using platform::SecretStatus;
using platform::SecretStore;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SecretStoreTest : public ::testing::Test {
 protected:
  TemporaryFolder temp_;
  std::filesystem::path folder_ = temp_.path() / "data" / "secrets";
  SecretStore store_{folder_};
};

TEST_F(SecretStoreTest, CreatesAPrivateFolderAndFile) {
  ASSERT_TRUE(store_.add("svc", "acct", "value").ok());
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(store_.file()), 0600u);
  std::string value;
  ASSERT_TRUE(store_.find("svc", "acct", &value).ok());
  EXPECT_EQ(value, "value");
}

TEST_F(SecretStoreTest, KeychainStyleStatuses) {
  std::string value;
  EXPECT_EQ(store_.find("svc", "acct", &value).status, SecretStatus::ItemNotFound) << "no folder yet";
  EXPECT_FALSE(std::filesystem::exists(folder_)) << "reading creates nothing";
  ASSERT_TRUE(store_.add("svc", "acct", "1").ok());
  EXPECT_EQ(store_.add("svc", "acct", "2").status, SecretStatus::DuplicateItem);
  ASSERT_TRUE(store_.add("other", "acct", "3").ok());
  ASSERT_TRUE(store_.find("svc", "acct", &value).ok());
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(store_.remove("svc", "acct").ok());
  EXPECT_EQ(store_.remove("svc", "acct").status, SecretStatus::ItemNotFound);
  ASSERT_TRUE(store_.removeAll("other").ok());
  EXPECT_EQ(store_.find("other", "acct", &value).status, SecretStatus::ItemNotFound);
  EXPECT_EQ(store_.add("svc", "acct", std::string("\xFF\xFE", 2)).status, SecretStatus::InvalidValue);
}

TEST_F(SecretStoreTest, ASecondStoreOnTheSameFolderSeesTheItems) {
  ASSERT_TRUE(store_.add("svc", "a", "1").ok());
  SecretStore other(folder_);
  ASSERT_TRUE(other.add("svc", "b", "2").ok());
  std::string value;
  ASSERT_TRUE(store_.find("svc", "b", &value).ok());
  EXPECT_EQ(value, "2");
}

TEST_F(SecretStoreTest, RefusesAFileOrFolderOpenToOthers) {
  ASSERT_TRUE(store_.add("svc", "acct", "v").ok());
  std::string value;

  ASSERT_EQ(::chmod(store_.file().c_str(), 0644), 0);
  auto result = store_.find("svc", "acct", &value);
  EXPECT_EQ(result.status, SecretStatus::UnsafeStore);
  EXPECT_NE(result.message.find("mode 0644"), std::string::npos) << result.message;
  EXPECT_EQ(store_.add("svc", "new", "v").status, SecretStatus::UnsafeStore);
  ASSERT_EQ(::chmod(store_.file().c_str(), 0600), 0);

  ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
  result = store_.find("svc", "acct", &value);
  EXPECT_EQ(result.status, SecretStatus::UnsafeStore);
  EXPECT_NE(result.message.find("folder"), std::string::npos) << result.message;
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  EXPECT_TRUE(store_.find("svc", "acct", &value).ok());
}

TEST_F(SecretStoreTest, RefusesAFileOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs privilege: changing a file's owner needs root";
  ASSERT_TRUE(store_.add("svc", "acct", "v").ok());
  ASSERT_EQ(::chown(store_.file().c_str(), 12345, 12345), 0);
  std::string value;
  auto result = store_.find("svc", "acct", &value);
  EXPECT_EQ(result.status, SecretStatus::UnsafeStore);
  EXPECT_NE(result.message.find("uid 12345"), std::string::npos) << result.message;
}

TEST_F(SecretStoreTest, NeverFollowsLinks) {
  // A link planted where the file belongs, pointing at a file elsewhere.
  std::filesystem::create_directories(folder_);
  ::chmod(folder_.c_str(), 0700);
  auto elsewhere = temp_.path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"version":1,"items":[{"service":"svc","account":"acct","value":"planted"}]})";
  ::chmod(elsewhere.c_str(), 0600);
  std::filesystem::create_symlink(elsewhere, store_.file());
  std::string value;
  auto result = store_.find("svc", "acct", &value);
  EXPECT_EQ(result.status, SecretStatus::UnsafeStore);
  EXPECT_NE(result.message.find("symbolic link"), std::string::npos) << result.message;
  EXPECT_EQ(store_.add("svc", "x", "y").status, SecretStatus::UnsafeStore);

  // A linked folder is refused too.
  TemporaryFolder other;
  auto realFolder = other.path() / "real";
  std::filesystem::create_directory(realFolder);
  ::chmod(realFolder.c_str(), 0700);
  auto linkedFolder = other.path() / "linked";
  std::filesystem::create_directory_symlink(realFolder, linkedFolder);
  SecretStore linked(linkedFolder);
  EXPECT_EQ(linked.add("svc", "acct", "v").status, SecretStatus::UnsafeStore);
  EXPECT_FALSE(std::filesystem::exists(realFolder / "keychain.json"));
}

TEST_F(SecretStoreTest, AnUnreadableFileIsLeftUntouched) {
  ASSERT_TRUE(store_.add("svc", "acct", "v").ok());
  std::ofstream(store_.file(), std::ios::trunc) << "{ torn";
  std::string value;
  EXPECT_EQ(store_.find("svc", "acct", &value).status, SecretStatus::IOError);
  EXPECT_EQ(store_.add("svc", "other", "v").status, SecretStatus::IOError);
  std::ifstream in(store_.file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{ torn") << "the keys in it may still be recovered by hand";
}

TEST_F(SecretStoreTest, ReplacementIsAtomicAndLeavesNoTemporaryFiles) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_.add("svc", "acct" + std::to_string(i), "v").ok());
  ASSERT_TRUE(store_.remove("svc", "acct2").ok());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "keychain.json"}));
}

}  // namespace
}  // namespace records_test
