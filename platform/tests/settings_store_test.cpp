/*
 * Tests the settings store against a file in a fresh temporary folder: values of each kind
 * surviving a close and reopen, saving without synchronize, file permissions, the registered
 * domain, typed conversions, observers, a corrupt file, an unwritable location, concurrent
 * threads, and the standard store. The fixture swaps in its own system log sink for each test and
 * collects the lines under a mutex, so a test can search log() for the message the store reported.
 * Two tests use child processes, to set the config folder and to see what an exiting process
 * leaves on disk.
 */
#include "platform/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/app/system_log.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_folder.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.created());
    dir = temp.path();
    file = dir / "kestrix" / "settings";
    // The sink can be called from whatever thread the store logs on, so every append and every
    // read of logLines takes logMutex.
    previousSink = setSystemLogSink([this](SystemLogPriority, std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    });
  }
  // The installed sink captures this, so it must be swapped back out before the fixture is
  // destroyed.
  void TearDown() override { setSystemLogSink(previousSink); }
  std::string log() {
    std::lock_guard lock(logMutex);
    std::string all;
    for (const auto& l : logLines) all += l + "\n";
    return all;
  }
  // Only file names are kept, and they are sorted so that the comparisons do not depend on
  // directory order.
  std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  kx_test::TempFolder temp{"kx-settings"};
  fs::path dir;
  fs::path file;
  SystemLogSink previousSink;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

// One value of each kind the store holds, including an unsigned 64-bit maximum, a date with
// nanoseconds and a nested array of dictionaries, all of which must compare equal after reopening.
TEST_F(SettingsStore, ValuesOfEveryKindPersistAcrossStores) {
  const ValueDictionary values = {
      {"IconSize", 1},
      {"ShowHiddenApps", true},
      {"WindowTransparecy", 0.9f},
      {"CommandKey", "\xE2\x8C\x98 (Command)"},
      {"BorderColor", Bytes{1, 2, 3}},
      {"installId", std::numeric_limits<std::uint64_t>::max()},
      {"stamp", dateFromUnixNanoseconds(1'765'000'000'123'456'789LL)},
      {"history", ValueArray{ValueDictionary{{"_ts", 7.5}, {"v", "x"}}}},
  };
  {
    Settings store(file);
    for (const auto& [k, v] : values) store.setObject(v, k);
    // No synchronize: closing the store must save what is pending.
  }
  Settings reopened(file);
  EXPECT_EQ(reopened.persistentDomain(), values);
  // The float is checked a second time through floatForKey, since the equality above compares
  // stored values rather than the float getter.
  EXPECT_FLOAT_EQ(reopened.floatForKey("WindowTransparecy"), 0.9f);
}

TEST_F(SettingsStore, ChangesReachTheFileWithoutSynchronize) {
  // With a zero write delay the save is scheduled at once, and the loop polls for the file for up
  // to about 2000 ms before synchronize makes the write certain.
  Settings store(file, Settings::Options{std::chrono::milliseconds(0)});
  store.setInteger(3, "IconSize");
  for (int i = 0; i < 2000 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(store.synchronize());
  EXPECT_EQ(Settings(file).integerForKey("IconSize"), 3);
}

TEST_F(SettingsStore, FileAndFolderAreOwnerOnly) {
  Settings store(file);
  store.setBool(true, "LivePreview");
  ASSERT_TRUE(store.synchronize());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(filesIn(file.parent_path()), std::vector<fs::path>{"settings"});  // no temp left
}

// Registered values answer reads but are never saved. The size of 3 is WindowKeyIndex and
// ThemeIndex, both registered, plus the stored key.
TEST_F(SettingsStore, RegisteredDomainIsReadButNeverWritten) {
  {
    Settings store(file);
    store.registerDefaults({{"WindowKeyIndex", 1}, {"ThemeIndex", 0}});
    EXPECT_EQ(store.integerForKey("WindowKeyIndex"), 1);
    store.setInteger(4, "WindowKeyIndex");
    EXPECT_EQ(store.integerForKey("WindowKeyIndex"), 4);  // persistent wins
    store.removeObjectForKey("WindowKeyIndex");
    EXPECT_EQ(store.integerForKey("WindowKeyIndex"), 1);  // back to the registered value
    EXPECT_TRUE(store.containsKey("ThemeIndex"));
    store.setBool(true, "stored");
    EXPECT_EQ(store.dictionaryRepresentation().size(), 3u);
  }
  Settings reopened(file);
  EXPECT_EQ(reopened.persistentDomain(), (ValueDictionary{{"stored", true}}));
  EXPECT_FALSE(reopened.containsKey("ThemeIndex"));
}

// Each row gives one stored value and what each getter must return for it. A double of 2.75 gives
// the integer 2, the strings "YES" and "true" read as true but as the integer 0, "12" gives 12,
// and bytes have no string.
TEST_F(SettingsStore, TypedGettersConvertLikeUserDefaults) {
  Settings store(file);
  const struct {
    Value stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
  } cases[] = {
      {Value(true), true, 1, 1.0, std::nullopt},
      {Value(0), false, 0, 0.0, "0"},
      {Value(7u), true, 7, 7.0, "7"},
      {Value(2.75), true, 2, 2.75, "2.75"},
      {Value("YES"), true, 0, 0.0, "YES"},
      {Value("true"), true, 0, 0.0, "true"},
      {Value("12"), true, 12, 12.0, "12"},
      {Value("no"), false, 0, 0.0, "no"},
      {Value(Bytes{1}), false, 0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    store.setObject(c.stored, "k");
    EXPECT_EQ(store.boolForKey("k"), c.asBool) << c.stored.kindName();
    EXPECT_EQ(store.integerForKey("k"), c.asInteger) << c.stored.kindName();
    EXPECT_EQ(store.doubleForKey("k"), c.asDouble) << c.stored.kindName();
    EXPECT_EQ(store.stringForKey("k"), c.asString) << c.stored.kindName();
  }
  EXPECT_FALSE(store.boolForKey("absent"));
  EXPECT_EQ(store.integerForKey("absent"), 0);
  // After the loop, k holds the bytes from the last row.
  EXPECT_EQ(store.dataForKey("k"), (Bytes{1}));
  EXPECT_EQ(store.arrayForKey("k"), std::nullopt);
}

TEST_F(SettingsStore, ObserversWithAndWithoutInitial) {
  Settings store(file);
  store.setInteger(1, "ShowAppsIndex");
  std::vector<std::pair<std::string, Value>> plain, initial;
  auto plainToken =
      store.addObserver("ShowAppsIndex", [&](const std::string& k, const Value& v) { plain.emplace_back(k, v); });
  store.addObserver(
      "ShowAppsIndex", [&](const std::string& k, const Value& v) { initial.emplace_back(k, v); }, true);
  store.addObserver(
      "Other", [&](const std::string& k, const Value& v) { initial.emplace_back(k, v); }, true);
  EXPECT_TRUE(plain.empty());
  ASSERT_EQ(initial.size(), 2u);
  EXPECT_EQ(initial[0].second, Value(1));
  EXPECT_EQ(initial[1].second, Value());  // absent key: Null

  // The plain observer hears 2, not the repeated 2, then Null on removal, and finally the
  // registered 0, because the effective value changed.
  store.setInteger(2, "ShowAppsIndex");
  store.setInteger(2, "ShowAppsIndex");  // unchanged: no call
  store.removeObjectForKey("ShowAppsIndex");
  store.registerDefaults({{"ShowAppsIndex", 0}});
  const std::vector<std::pair<std::string, Value>> expected = {
      {"ShowAppsIndex", 2}, {"ShowAppsIndex", Value()}, {"ShowAppsIndex", 0}};
  EXPECT_EQ(plain, expected);

  store.removeObserver(plainToken);
  store.removeObserver(plainToken);  // idempotent
  store.setInteger(5, "ShowAppsIndex");
  // The removed observer stays at its three calls while the one still registered hears the new
  // value.
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_EQ(initial.back().second, Value(5));
}

TEST_F(SettingsStore, CorruptFileIsKeptAsideAndDefaultsAreUsed) {
  fs::create_directories(file.parent_path());
  const std::string garbage = "KXAR\x01 torn write";
  std::ofstream(file, std::ios::binary) << garbage;

  Settings store(file);
  store.registerDefaults({{"IconSize", 1}});
  EXPECT_EQ(store.integerForKey("IconSize"), 1);
  EXPECT_TRUE(store.persistentDomain().empty());
  EXPECT_NE(log().find("cannot read settings file"), std::string::npos) << log();

  auto names = filesIn(file.parent_path());
  ASSERT_EQ(names.size(), 1u);
  // rfind with position 0 checks that the kept name begins with the prefix.
  EXPECT_EQ(names[0].string().rfind("settings.corrupt-", 0), 0u) << names[0];
  std::ifstream kept(file.parent_path() / names[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);

  store.setInteger(2, "IconSize");
  ASSERT_TRUE(store.synchronize());
  // After moving the unreadable file aside, the store writes a fresh file at the same path.
  EXPECT_EQ(Settings(file).integerForKey("IconSize"), 2);
}

TEST_F(SettingsStore, UnwritableLocationIsReportedNotLost) {
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  // The parent of the settings path is a regular file, so the folder cannot be created and the
  // save fails.
  Settings store(dir / "blocker" / "settings");
  store.setBool(true, "LivePreview");
  EXPECT_FALSE(store.synchronize());
  EXPECT_TRUE(store.boolForKey("LivePreview"));  // still held in memory
  EXPECT_NE(log().find("cannot save settings"), std::string::npos) << log();
}

TEST_F(SettingsStore, ConcurrentReadersAndWriters) {
  // Four threads each write their own key 300 times while reading a neighbour's key and the whole
  // dictionary, with saves scheduled at once.
  Settings store(file, Settings::Options{std::chrono::milliseconds(0)});
  std::atomic<int> notified{0};
  store.addObserver("k0", [&](const std::string&, const Value&) { ++notified; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        store.setInteger(i, "k" + std::to_string(t));
        (void)store.integerForKey("k" + std::to_string((t + 1) % 4));
        (void)store.dictionaryRepresentation();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(notified.load(), 300 - 1 + 1);  // 0..299, each a change from the one before
  ASSERT_TRUE(store.synchronize());
  Settings reopened(file);
  // Each thread's last write, 299, is the value left on disk.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reopened.integerForKey("k" + std::to_string(t)), 299);
}

TEST_F(SettingsStore, StandardStoreLivesUnderTheConfigFolderAndCanBeReplaced) {
  // XDG_CONFIG_HOME is saved and restored around the check so later tests see the environment they
  // started with.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(Settings::standardFilePath(), dir / "kestrix" / "settings");
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");

  // (The real standard store is never opened here: it would read the user's own file.)
  auto first = std::make_shared<Settings>(file);
  auto second = std::make_shared<Settings>(dir / "other");
  // setStandard replaces the store that standard() returns; first stays alive through its
  // shared_ptr and keeps its value, while second reads 0 because its file has no key.
  Settings::setStandard(first);
  Settings::standard().setInteger(1, "IconSize");
  Settings::setStandard(second);
  EXPECT_EQ(&Settings::standard(), second.get());
  EXPECT_EQ(Settings::standard().integerForKey("IconSize"), 0);
  Settings::setStandard(nullptr);
  EXPECT_EQ(first->integerForKey("IconSize"), 1);
}

// A child process writes one setting through the standard store and exits at once, well before
// the coalescing delay: the exit handler must have saved it.
const kx_test::ChildRole setAndExit("standard-store-set-and-exit", [](const std::vector<std::string>& args) {
  ::setenv("XDG_CONFIG_HOME", args.at(0).c_str(), 1);
  // The store is the one found through XDG_CONFIG_HOME, so the value lands in the test's folder.
  Settings::standard().setInteger(42, "IconSize");
  return 0;
});

TEST_F(SettingsStore, StandardStoreSavesPendingChangesAtExit) {
  // The child gets the temporary folder as its config folder, must exit with 0 within 60 seconds,
  // and its value is then read back here from the file.
  ASSERT_EQ(kx_test::waitChild(kx_test::spawnChild("standard-store-set-and-exit", {dir}), std::chrono::seconds(60)), 0);
  EXPECT_EQ(Settings(dir / "kestrix" / "settings").integerForKey("IconSize"), 42);
}

}  // namespace
