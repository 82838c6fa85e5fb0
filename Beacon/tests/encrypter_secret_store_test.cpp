// The secret store that keeps the encryption keys: permissions it sets and insists on, links and
// FIFOs it refuses, atomic replacement, keychain-style duplicate handling, add-if-absent, and the
// entries of newer versions it keeps.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/keychain/secret_store.h"
#include "records_test_support.h"

namespace records_test {
namespace {

using platform::SecretStatus;
using platform::SecretStore;

// Turns a Result into the SecretStatus it stands for. An ok result becomes Success, and a failure
// has its numeric error code cast back to the enum. Tests can then compare outcomes without
// depending on message text. This relies on the store's error codes being SecretStatus values.
template <typename T>
SecretStatus statusOf(const platform::Result<T>& result) {
  return result.ok() ? SecretStatus::Success : static_cast<SecretStatus>(result.error().code);
}

// find() with the value copied out, so a check reads as one line.
platform::Result<void> findInto(const SecretStore& store, const std::string& service, const std::string& account,
                                std::string* value) {
  auto found = store.find(service, account);
  // On failure the error is moved into a Result<void> and *value is left as it was, so callers
  // must check ok() before reading value.
  if (!found) return std::move(found).error();
  *value = *found;
  return {};
}

// lstat reports the entry itself, so a symbolic link shows its own mode rather than its target's.
// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the type bits,
// e.g. a folder's 040700 becomes 0700. A failing lstat records a test failure but still returns
// the masked zero mode.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Members are initialized in declaration order: temp_ exists before folder_ is built from it, and
// store_ is then made on folder_. Reordering them would hand the store an unset path. The folder
// sits two levels below the temporary root, so the first write must also create the missing "data"
// parent.
class SecretStoreTest : public ::testing::Test {
 protected:
  TemporaryFolder temp_;
  std::filesystem::path folder_ = temp_.path() / "data" / "secrets";
  SecretStore store_{folder_};
};

TEST_F(SecretStoreTest, CreatesAPrivateFolderAndFile) {
  // The first add creates both the folder and the file, and the exact modes 0700 and 0600 are
  // checked, so any group or other bit fails the test.
  ASSERT_TRUE(store_.add("svc", "acct", "value").ok());
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(store_.file()), 0600u);
  std::string value;
  ASSERT_TRUE(findInto(store_, "svc", "acct", &value).ok());
  EXPECT_EQ(value, "value");
}

TEST_F(SecretStoreTest, KeychainStyleStatuses) {
  std::string value;
  // A lookup before anything exists answers ItemNotFound, and the next line confirms the lookup
  // made no folder.
  EXPECT_EQ(statusOf(findInto(store_, "svc", "acct", &value)), SecretStatus::ItemNotFound) << "no folder yet";
  EXPECT_FALSE(std::filesystem::exists(folder_)) << "reading creates nothing";
  ASSERT_TRUE(store_.add("svc", "acct", "1").ok());
  EXPECT_EQ(statusOf(store_.add("svc", "acct", "2")), SecretStatus::DuplicateItem);
  // The same account under a different service is a separate item, so this add succeeds.
  ASSERT_TRUE(store_.add("other", "acct", "3").ok());
  ASSERT_TRUE(findInto(store_, "svc", "acct", &value).ok());
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(store_.remove("svc", "acct").ok());
  EXPECT_EQ(statusOf(store_.remove("svc", "acct")), SecretStatus::ItemNotFound);
  // removeAll takes only a service and drops every account under it.
  ASSERT_TRUE(store_.removeAll("other").ok());
  EXPECT_EQ(statusOf(findInto(store_, "other", "acct", &value)), SecretStatus::ItemNotFound);
  // The two bytes 0xFF 0xFE are not valid UTF-8, and the store refuses such a value with
  // InvalidValue.
  EXPECT_EQ(statusOf(store_.add("svc", "acct", std::string("\xFF\xFE", 2))), SecretStatus::InvalidValue);
}

TEST_F(SecretStoreTest, ASecondStoreOnTheSameFolderSeesTheItems) {
  ASSERT_TRUE(store_.add("svc", "a", "1").ok());
  // A second store object on the same folder sees writes made by the first, and the first sees the
  // second's. Each lookup therefore reads the file rather than a per-object copy.
  SecretStore other(folder_);
  ASSERT_TRUE(other.add("svc", "b", "2").ok());
  std::string value;
  ASSERT_TRUE(findInto(store_, "svc", "b", &value).ok());
  EXPECT_EQ(value, "2");
}

TEST_F(SecretStoreTest, RefusesAFileOrFolderOpenToOthers) {
  ASSERT_TRUE(store_.add("svc", "acct", "v").ok());
  std::string value;

  // 0644 gives read access to group and others. Reads and writes are both refused, and the message
  // names the mode in octal.
  ASSERT_EQ(::chmod(store_.file().c_str(), 0644), 0);
  auto result = findInto(store_, "svc", "acct", &value);
  EXPECT_EQ(statusOf(result), SecretStatus::UnsafeStore);
  EXPECT_NE(result.errorMessage().find("mode 0644"), std::string::npos) << result.errorMessage();
  EXPECT_EQ(statusOf(store_.add("svc", "new", "v")), SecretStatus::UnsafeStore);
  // The file mode is restored first so that the next refusal can only come from the folder.
  ASSERT_EQ(::chmod(store_.file().c_str(), 0600), 0);

  // 0750 opens the folder to the group alone, and even that is refused.
  ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
  result = findInto(store_, "svc", "acct", &value);
  EXPECT_EQ(statusOf(result), SecretStatus::UnsafeStore);
  EXPECT_NE(result.errorMessage().find("folder"), std::string::npos) << result.errorMessage();
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  // With both modes restored, the original item reads back, so the refusals left the file
  // unchanged.
  EXPECT_TRUE(findInto(store_, "svc", "acct", &value).ok());
}

TEST_F(SecretStoreTest, RefusesAFileOwnedBySomeoneElse) {
  // Only root can give a file to another owner, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs privilege: changing a file's owner needs root";
  ASSERT_TRUE(store_.add("svc", "acct", "v").ok());
  // 12345 is an arbitrary uid other than the test's own, and the refusal message must name it.
  ASSERT_EQ(::chown(store_.file().c_str(), 12345, 12345), 0);
  std::string value;
  auto result = findInto(store_, "svc", "acct", &value);
  EXPECT_EQ(statusOf(result), SecretStatus::UnsafeStore);
  EXPECT_NE(result.errorMessage().find("uid 12345"), std::string::npos) << result.errorMessage();
}

TEST_F(SecretStoreTest, NeverFollowsLinks) {
  // A link planted where the file belongs, pointing at a file elsewhere.
  std::filesystem::create_directories(folder_);
  ::chmod(folder_.c_str(), 0700);
  auto elsewhere = temp_.path() / "elsewhere.json";
  // The planted target has well-formed contents and a private mode, so the refusal can come only
  // from the path being a link.
  std::ofstream(elsewhere) << R"({"version":1,"items":[{"service":"svc","account":"acct","value":"planted"}]})";
  ::chmod(elsewhere.c_str(), 0600);
  std::filesystem::create_symlink(elsewhere, store_.file());
  std::string value;
  auto result = findInto(store_, "svc", "acct", &value);
  EXPECT_EQ(statusOf(result), SecretStatus::UnsafeStore);
  EXPECT_NE(result.errorMessage().find("symbolic link"), std::string::npos) << result.errorMessage();
  // Writing is refused as well, rather than replacing the link or writing through it.
  EXPECT_EQ(statusOf(store_.add("svc", "x", "y")), SecretStatus::UnsafeStore);

  // A linked folder is refused too.
  TemporaryFolder other;
  auto realFolder = other.path() / "real";
  std::filesystem::create_directory(realFolder);
  ::chmod(realFolder.c_str(), 0700);
  auto linkedFolder = other.path() / "linked";
  std::filesystem::create_directory_symlink(realFolder, linkedFolder);
  SecretStore linked(linkedFolder);
  EXPECT_EQ(statusOf(linked.add("svc", "acct", "v")), SecretStatus::UnsafeStore);
  // Nothing may be written through the linked folder into the real one.
  EXPECT_FALSE(std::filesystem::exists(realFolder / "keychain.json"));
}

TEST_F(SecretStoreTest, AnUnreadableFileIsLeftUntouched) {
  ASSERT_TRUE(store_.add("svc", "acct", "v").ok());
  // Truncating the file and writing unparseable JSON imitates a torn file.
  std::ofstream(store_.file(), std::ios::trunc) << "{ torn";
  std::string value;
  EXPECT_EQ(statusOf(findInto(store_, "svc", "acct", &value)), SecretStatus::IOError);
  // A write is refused just like a read, instead of replacing an unparseable file with a fresh
  // one.
  EXPECT_EQ(statusOf(store_.add("svc", "other", "v")), SecretStatus::IOError);
  std::ifstream in(store_.file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{ torn") << "the keys in it may still be recovered by hand";
}

TEST_F(SecretStoreTest, ReplacementIsAtomicAndLeavesNoTemporaryFiles) {
  // Five adds and one remove rewrite the file six times. Any temporary file left over from a
  // replacement would show up in the listing below.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_.add("svc", "acct" + std::to_string(i), "v").ok());
  ASSERT_TRUE(store_.remove("svc", "acct2").ok());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "keychain.json"}));
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folder and sets the modes 0700 and 0600, so the store accepts a file written
// by hand. Default modes are often 0755 and 0644, which the store refuses as UnsafeStore.
void writePrivate(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  ::chmod(file.c_str(), 0600);
}

TEST_F(SecretStoreTest, AddIfAbsentNeverReplacesAndSetReplacesInPlace) {
  // addIfAbsent answers with the value now stored, whether it just inserted it or found it already
  // there.
  auto first = store_.addIfAbsent("svc", "key", "mine");
  ASSERT_TRUE(first.ok()) << first.errorMessage();
  EXPECT_EQ(*first, "mine");
  auto second = store_.addIfAbsent("svc", "key", "theirs");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "mine") << "the stored value wins";
  EXPECT_EQ(store_.find("svc", "key"), std::string("mine"));

  ASSERT_TRUE(store_.set("svc", "key", "replaced").ok());
  EXPECT_EQ(store_.find("svc", "key"), std::string("replaced"));
  ASSERT_TRUE(store_.set("svc", "new", "added").ok());
  EXPECT_EQ(store_.find("svc", "new"), std::string("added"));
}

// A newer version's entries and fields survive this version's writes untouched.
TEST_F(SecretStoreTest, KeepsEntriesAndFieldsItDoesNotUnderstand) {
  // The file holds a top-level field this version does not use, an item with an extra "created"
  // field, an item whose value is an object, a bare string entry and a plain item.
  writePrivate(store_.file(), R"({"version":1,"written by":"later","items":[)"
                              R"({"service":"svc","account":"a","value":"1","created":12345},)"
                              R"({"service":"svc","account":"blob","value":{"kind":"wrapped"}},)"
                              R"("a bare string",)"
                              R"({"service":"svc","account":"b","value":"2"}]})");
  ASSERT_TRUE(store_.add("svc", "c", "3").ok());
  ASSERT_TRUE(store_.set("svc", "a", "one").ok());
  ASSERT_TRUE(store_.remove("svc", "b").ok());

  auto text = readText(store_.file());
  auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(json["written by"], "later");
  // Five entries, minus "b", plus "c", leave four. Untouched entries keep their places and the new
  // item is appended last.
  ASSERT_EQ(json["items"].size(), 4u) << text;
  EXPECT_EQ(json["items"][0]["value"], "one");
  EXPECT_EQ(json["items"][0]["created"], 12345) << "a changed item keeps its other fields";
  EXPECT_EQ(json["items"][1]["value"]["kind"], "wrapped");
  EXPECT_EQ(json["items"][2], "a bare string");
  EXPECT_EQ(json["items"][3]["account"], "c");

  // An item whose value this version cannot read is neither answered as text nor replaced.
  EXPECT_EQ(statusOf(store_.find("svc", "blob")), SecretStatus::InvalidValue);
  EXPECT_EQ(statusOf(store_.addIfAbsent("svc", "blob", "mine")), SecretStatus::InvalidValue);
  EXPECT_EQ(statusOf(store_.add("svc", "blob", "mine")), SecretStatus::DuplicateItem);
}

TEST_F(SecretStoreTest, AFileOfANewerVersionIsReadButNeverRewritten) {
  // Version 2 with an extra "sealed" field; lookups still work on it, but every write must leave
  // it byte for byte as it is.
  const std::string newer = R"({"version":2,"items":[{"service":"svc","account":"a","value":"1","sealed":true}]})";
  writePrivate(store_.file(), newer);
  EXPECT_EQ(store_.find("svc", "a"), std::string("1"));
  // All four calls in the braced list run, left to right, before the loop body. Each must report
  // NewerFormat and mention the newer version.
  for (auto result :
       {store_.add("svc", "b", "2"), store_.set("svc", "a", "x"), store_.remove("svc", "a"), store_.removeAll("svc")}) {
    EXPECT_EQ(statusOf(result), SecretStatus::NewerFormat);
    EXPECT_NE(result.errorMessage().find("newer version"), std::string::npos) << result.errorMessage();
  }
  EXPECT_EQ(readText(store_.file()), newer);
}

// Opening a FIFO for reading blocks until a writer comes; a FIFO planted as the store's file or
// lock must be refused at once instead.
TEST_F(SecretStoreTest, AFifoInPlaceOfTheFileIsRefusedWithoutBlocking) {
  std::filesystem::create_directories(folder_);
  ::chmod(folder_.c_str(), 0700);
  // The first round plants the FIFO at the data file and the second at the lock file.
  for (const auto& planted : {store_.file(), folder_ / ".lock"}) {
    SCOPED_TRACE(planted.filename().string());
    std::filesystem::remove(planted);  // the lock file an earlier round made
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0) << std::strerror(errno);
    // The promise is held by a shared_ptr so the detached thread keeps it alive even if the test
    // moves on first.
    auto promise = std::make_shared<std::promise<platform::Result<std::string>>>();
    auto answer = promise->get_future();
    // find runs on a detached thread so that a blocking open cannot hang the test thread, and the
    // wait below is capped at 10 seconds.
    std::thread([this, promise] { promise->set_value(store_.find("svc", "acct")); }).detach();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the blocked reader so the program can end, and report the hang.
      int writer = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open of the write end succeeds only while a reader is waiting. Opening it
      // here unblocks that reader.
      if (writer >= 0) ::close(writer);
      // Waiting lets the thread finish before the fixture, and the store_ it captured through
      // this, are destroyed.
      answer.wait();
      FAIL() << "opening the store blocked on a FIFO";
    }
    auto result = answer.get();
    EXPECT_EQ(statusOf(result), SecretStatus::UnsafeStore);
    EXPECT_NE(result.errorMessage().find("not a regular file"), std::string::npos) << result.errorMessage();
    EXPECT_EQ(statusOf(store_.add("svc", "acct", "v")), SecretStatus::UnsafeStore);
    // Removing the FIFO keeps it out of the next round and out of the folder's cleanup.
    std::filesystem::remove(planted);
  }
}

// Under a permissive umask every folder the store makes is still closed to others.
TEST_F(SecretStoreTest, FoldersItCreatesIgnoreTheUmask) {
  // umask(0) would let every requested permission bit through. It is restored right after the add,
  // before any assertion can leave the test early.
  const mode_t previous = ::umask(0);
  auto deep = temp_.path() / "fresh" / "data" / "app" / "secrets";
  SecretStore store(deep);
  auto added = store.add("svc", "acct", "v");
  ::umask(previous);
  ASSERT_TRUE(added.ok()) << added.errorMessage();
  // The loop walks from "secrets" up to the temporary root, so all four created folders, fresh,
  // data, app and secrets, are checked.
  for (auto folder = deep; folder != temp_.path(); folder = folder.parent_path())
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  EXPECT_EQ(modeOf(store.file()), 0600u);
  EXPECT_EQ(modeOf(deep / ".lock"), 0600u);
}

TEST_F(SecretStoreTest, AFolderThatIsNotAFolderIsRefused) {
  std::filesystem::create_directories(folder_.parent_path());
  // A regular file sits where the store's folder belongs.
  std::ofstream(folder_) << "not a folder";
  auto result = store_.add("svc", "acct", "v");
  EXPECT_EQ(statusOf(result), SecretStatus::UnsafeStore);
  EXPECT_NE(result.errorMessage().find("not a folder"), std::string::npos) << result.errorMessage();
}

}  // namespace
}  // namespace records_test
