// The settings store shared by real processes, its writes driven by the executor's clock, and the
// values it refuses to hold.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/app/system_log.h"
#include "platform/exec/manual_executor.h"
#include "platform/settings/settings.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_folder.h"

using namespace std::chrono_literals;
using namespace platform;
namespace fs = std::filesystem;

namespace {

// Sets <prefix>0..<prefix>(n-1) one at a time, each saved at once, then removes the key named
// last (if any). Runs on the real executor, as the program does.
const kx_test::ChildRole writeKeys("write-keys", [](const std::vector<std::string>& args) {
  Settings store(args.at(0), Settings::Options{std::chrono::milliseconds(0), &Executor::real()});
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    store.setInteger(i, args.at(1) + std::to_string(i));
    if (!store.synchronize()) return 2;
  }
  if (args.size() > 3) store.removeObjectForKey(args.at(3));
  return store.synchronize() ? 0 : 3;
});

// Opens the store as a later run of the program would, with a file cap of <args[3]> bytes: 0 when
// it takes the file and reads the integer <args[2]> under <args[1]>.
const kx_test::ChildRole readKey("read-key", [](const std::vector<std::string>& args) {
  Settings store(args.at(0), Settings::Options{.writeDelay = std::chrono::milliseconds(0),
                                               .executor = &Executor::real(),
                                               .maxFileBytes = std::stoul(args.at(3))});
  if (store.fileProblem()) return 2;
  return store.integerForKey(args.at(1)) == std::stoll(args.at(2)) ? 0 : 3;
});

class SettingsSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.created());
    previousSink = setSystemLogSink([this](SystemLogPriority, std::string_view line) {
      std::lock_guard lock(logMutex);
      logText += std::string(line) + "\n";
    });
  }
  void TearDown() override { setSystemLogSink(previousSink); }
  std::string log() {
    std::lock_guard lock(logMutex);
    return logText;
  }

  kx_test::TempFolder temp{"kx-settings-sharing"};
  fs::path file = temp.path() / "kestrix" / "settings";
  SystemLogSink previousSink;
  std::mutex logMutex;
  std::string logText;
};

TEST_F(SettingsSharing, TwoProcessesWritingOneFileKeepEachOthersKeys) {
  {
    Settings before(file);
    before.setBool(true, "kept");
    before.setBool(true, "removed-by-b");
    ASSERT_TRUE(before.synchronize());
  }
  const pid_t a = kx_test::spawnChild("write-keys", {file, "a", "50"});
  const pid_t b = kx_test::spawnChild("write-keys", {file, "b", "50", "removed-by-b"});
  ASSERT_EQ(kx_test::waitChild(a, 60s), 0);
  ASSERT_EQ(kx_test::waitChild(b, 60s), 0);

  const ValueDictionary stored = Settings(file).persistentDomain();
  EXPECT_EQ(stored.size(), 101u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(stored.count("a" + std::to_string(i)), 1u) << "a" << i;
    EXPECT_EQ(stored.count("b" + std::to_string(i)), 1u) << "b" << i;
  }
  EXPECT_EQ(stored.count("kept"), 1u);
  EXPECT_EQ(stored.count("removed-by-b"), 0u);
}

TEST_F(SettingsSharing, AnotherProcessesChangesReachObserversAndOwnUnsavedChangesWin) {
  ManualExecutor executor;
  Settings store(file);
  store.setInteger(1, "IconSize");
  store.setInteger(1, "b0");
  ASSERT_TRUE(store.synchronize());
  std::vector<std::pair<std::string, Value>> seen;
  for (const char* key : {"IconSize", "b0", "b1", "b2"})
    store.addObserver(key, [&](const std::string& k, const Value& v) { seen.emplace_back(k, v); });

  store.setInteger(5, "IconSize");  // not saved yet: it must survive the other process's write
  ASSERT_EQ(kx_test::waitChild(kx_test::spawnChild("write-keys", {file, "b", "3"}), 60s), 0);
  seen.clear();
  executor.runUntilIdle();  // the folder watch sees the file change; observers hear on the main queue

  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Value>>{{"b0", 0}, {"b1", 1}, {"b2", 2}}));
  EXPECT_EQ(store.integerForKey("b2"), 2);
  EXPECT_EQ(store.integerForKey("IconSize"), 5);
  ASSERT_TRUE(store.synchronize());
  const ValueDictionary stored = Settings(file).persistentDomain();
  EXPECT_EQ(stored.at("IconSize"), Value(5));
  EXPECT_EQ(stored.at("b2"), Value(2));
}

TEST_F(SettingsSharing, SynchronizePicksUpAnotherProcessesChanges) {
  ManualExecutor executor;
  Settings store(file);
  ASSERT_TRUE(store.synchronize());
  ASSERT_EQ(kx_test::waitChild(kx_test::spawnChild("write-keys", {file, "c", "2"}), 60s), 0);
  ASSERT_TRUE(store.synchronize());  // without running the executor
  EXPECT_EQ(store.integerForKey("c1"), 1);
}

TEST_F(SettingsSharing, ChangesAreWrittenByAnExecutorTimerAndRetriedAfterAFailure) {
  ManualExecutor executor;
  fs::create_directories(temp.path() / "kestrix-blocked");
  std::ofstream(temp.path() / "kestrix-blocked" / "folder") << "a file where the folder should be";
  const fs::path blocked = temp.path() / "kestrix-blocked" / "folder" / "settings";
  auto storedIn = [](const fs::path& path) { return Settings(path, Settings::Options{.executor = &Executor::real()}); };
  {
    Settings store(file, Settings::Options{50ms});
    store.setInteger(3, "IconSize");
    executor.advance(49ms);
    EXPECT_FALSE(fs::exists(file));
    store.setInteger(4, "IconSize");  // coalesces into the write already due
    executor.advance(1ms);
    EXPECT_EQ(storedIn(file).integerForKey("IconSize"), 4);
  }
  Settings store(blocked, Settings::Options{50ms});
  store.setInteger(7, "IconSize");
  executor.advance(50ms);
  EXPECT_NE(log().find("cannot save settings"), std::string::npos) << log();
  fs::remove(temp.path() / "kestrix-blocked" / "folder");
  executor.advance(4999ms);
  EXPECT_FALSE(fs::exists(blocked));
  executor.advance(1ms);  // the retry, 5 s after the failure
  EXPECT_EQ(storedIn(blocked).integerForKey("IconSize"), 7);
}

TEST_F(SettingsSharing, AStoreOutlivingItsExecutorStillSaves) {
  std::unique_ptr<Settings> store;
  {
    ManualExecutor executor;
    store = std::make_unique<Settings>(file);
    store->setInteger(1, "IconSize");
  }
  store->setInteger(2, "IconSize");  // no executor to schedule on: saved by synchronize()
  ASSERT_TRUE(store->synchronize());
  store->setInteger(3, "IconSize");
  store.reset();  // and by the destructor
  EXPECT_EQ(Settings(file).integerForKey("IconSize"), 3);
}

Value nested(int depth) {
  Value value(1);
  for (int i = 0; i < depth; ++i) value = Value(ValueArray{std::move(value)});
  return value;
}

TEST_F(SettingsSharing, AValueTheFileCannotHoldIsRefusedAndEverythingElseIsSaved) {
  Settings store(file);
  store.setInteger(1, "deep");
  EXPECT_TRUE(store.setObject(nested(50), "nested"));
  EXPECT_FALSE(store.setObject(nested(250), "deep"));
  EXPECT_NE(log().find("refused to store \"deep\""), std::string::npos) << log();
  EXPECT_EQ(store.objectForKey("deep"), Value(1));
  store.setInteger(2, "IconSize");
  ASSERT_TRUE(store.synchronize());
  const ValueDictionary stored = Settings(file).persistentDomain();
  EXPECT_EQ(stored.at("deep"), Value(1));
  EXPECT_EQ(stored.at("nested"), nested(50));
  EXPECT_EQ(stored.at("IconSize"), Value(2));
}

// At a cap of 64 KiB, as at the default 32 MiB: the rule is the same, the bytes a thousandth.
TEST_F(SettingsSharing, AValueThatWouldPassTheFileCapIsRefusedAndLaterRunsKeepEverySetting) {
  constexpr std::size_t kKiB = 1024, kCap = 64 * kKiB;
  Settings store(file, Settings::Options{.maxFileBytes = kCap});
  store.setInteger(1, "IconSize");
  // Too large on its own.
  EXPECT_FALSE(store.setObject(Value(Bytes(80 * kKiB, 'x')), "Huge"));
  EXPECT_NE(log().find("refused to store \"Huge\""), std::string::npos) << log();
  EXPECT_FALSE(store.objectForKey("Huge"));
  // Each fits alone, not both together; the second one set is the one refused.
  EXPECT_TRUE(store.setObject(Value(Bytes(40 * kKiB, 'a')), "First"));
  EXPECT_FALSE(store.setObject(Value(Bytes(40 * kKiB, 'b')), "Second"));
  EXPECT_FALSE(store.objectForKey("Second"));
  // Replacing a large value by another as large is no growth.
  EXPECT_TRUE(store.setObject(Value(Bytes(40 * kKiB, 'c')), "First"));
  store.setInteger(2, "IconSize");
  ASSERT_TRUE(store.synchronize()) << log();
  EXPECT_LE(fs::file_size(file), kCap);
  EXPECT_GT(fs::file_size(file), kCap / 2);  // the cap, not some other limit, held the second value out
  store.setInteger(3, "IconSize");           // later writes still work
  ASSERT_TRUE(store.synchronize()) << log();
  // The next process, with the same cap, takes the file and has every setting.
  const pid_t reader = kx_test::spawnChild("read-key", {file.string(), "IconSize", "3", std::to_string(kCap)});
  ASSERT_GT(reader, 0);
  EXPECT_EQ(kx_test::waitChild(reader, 60s), 0);
  const Settings next(file, Settings::Options{.maxFileBytes = kCap});
  EXPECT_FALSE(next.fileProblem());
  EXPECT_EQ(next.dataForKey("First"), Bytes(40 * kKiB, 'c'));
}

// The default cap, 32 MiB, at the reader: a file of the store's own format up to it is the store's
// (this one cannot be decoded, so it is moved aside), one byte more is refused and left alone. The
// files are sparse: the test costs no 32 MiB of writing.
TEST_F(SettingsSharing, TheDefaultCapTakesAFileOfThirtyTwoMiBAndRefusesOneByteMore) {
  struct Case {
    std::size_t size;
    bool taken;
  };
  for (const Case& c : {Case{32u << 20, true}, Case{(32u << 20) + 1, false}}) {
    SCOPED_TRACE(c.size);
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "KXAR";
    fs::resize_file(file, c.size);
    const Settings store(file);
    if (c.taken) {
      EXPECT_FALSE(store.fileProblem());
      EXPECT_FALSE(fs::exists(file));  // kept aside under another name
    } else {
      ASSERT_TRUE(store.fileProblem());
      EXPECT_NE(store.fileProblem()->find("is larger than the 32 MiB allowed"), std::string::npos)
          << *store.fileProblem();
      EXPECT_EQ(fs::file_size(file), c.size);
    }
  }
}

}  // namespace
