// What the settings store does with what it finds at its path: its own file (also one written by
// an earlier version), its own damaged file, and everything else, which it must leave untouched.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "platform/app/system_log.h"
#include "platform/exec/executor.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/time_limit.h"

using namespace std::chrono_literals;
using namespace platform;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a path that cannot be opened gives an empty string.
std::string settingsFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything in a folder, with each entry's type and (for regular files and links) what it holds.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Entries are keyed by their path relative to folder, including subfolders. Each value is the
  // file_type number plus a link's target or a file's bytes. So any entry that is added, removed,
  // retyped or rewritten changes the map, and a link is recorded itself, not followed.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const auto status = fs::symlink_status(e.path());
    std::string what = std::to_string(static_cast<int>(status.type()));
    if (fs::is_symlink(status))
      what += " -> " + fs::read_symlink(e.path()).string();
    else if (fs::is_regular_file(status))
      what += " " + settingsFileText(e.path());
    out[fs::relative(e.path(), folder).string()] = what;
  }
  return out;
}

// Silences the system log for each test by installing a sink that drops every line; TearDown puts
// the previous sink back.
class SettingsFileRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.created());
    previousSink = setSystemLogSink([](SystemLogPriority, std::string_view) {});
  }
  void TearDown() override { setSystemLogSink(previousSink); }

  // Opens a store on `path`, changes it, saves and closes it: nothing in the folder may change.
  void expectRefusedAndUntouched(const fs::path& path, const std::string& says) {
    // Taken before the store opens and compared after the lambda ends. That way the store's
    // destructor is checked too, not only the failed synchronize.
    const auto before = snapshot(temp.path());
    kx_test::withinTimeLimit("opening a refused settings path", 30s, [&] {
      Settings store(path);
      // The refusal message must contain both the full path and the reason text passed in.
      ASSERT_TRUE(store.fileProblem().has_value());
      EXPECT_NE(store.fileProblem()->find(path.string()), std::string::npos) << *store.fileProblem();
      EXPECT_NE(store.fileProblem()->find(says), std::string::npos) << *store.fileProblem();
      // A refused store still works as an in-memory store; only saving reports failure.
      store.setInteger(3, "IconSize");
      EXPECT_EQ(store.integerForKey("IconSize"), 3);  // kept in memory
      EXPECT_FALSE(store.synchronize());
    });
    EXPECT_EQ(snapshot(temp.path()), before);
  }

  kx_test::TempFolder temp{"kx-settings-refusal"};
  SystemLogSink previousSink;
};

TEST_F(SettingsFileRefusal, AnythingButItsOwnFileIsRefusedAndLeftAsItWas) {
  const fs::path dir = temp.path();
  fs::create_directories(dir / "documents");
  std::ofstream(dir / "documents" / "letter.txt") << "Dear user";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "notes.txt") << "IconSize = 3\n";
  std::ofstream(dir / "settings.json") << R"({"IconSize": 3})";
  std::ofstream(dir / "almost") << "KXA";  // shorter than the envelope
  {
    // Written and closed in its own scope so that a valid settings file exists for the link to
    // point at. The link is refused all the same, as its case below expects.
    Settings real(dir / "real-settings");
    real.setInteger(2, "IconSize");
    ASSERT_TRUE(real.synchronize());
  }
  fs::create_symlink(dir / "real-settings", dir / "link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "socket").string();
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"documents", "is a folder, not a regular file"},
      {"fifo", "is a FIFO, not a regular file"},
      {"socket", "is a socket, not a regular file"},
      {"link", "is a symbolic link"},
      {"notes.txt", "is not a settings file"},
      {"settings.json", "is not a settings file"},
      {"almost", "is not a settings file"},
  };
  // Every case snapshots the whole folder, so a case that writes anywhere in it, not only at its
  // own path, fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusedAndUntouched(dir / c.name, c.says);
  }
  ::close(sock);
}

TEST_F(SettingsFileRefusal, ADeviceIsRefusedAndLeftAsItWas) {
  // Creating a character device node needs root, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs privilege: making a device node takes root";
  const fs::path device = temp.path() / "null";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  expectRefusedAndUntouched(device, "is a device, not a regular file");
}

// A file that begins like the store's own but is cut short counts as its own damaged file. No
// problem is reported and the store opens empty. The damaged bytes are kept unchanged in one file
// whose name starts with settings.corrupt-.
TEST_F(SettingsFileRefusal, ItsOwnDamagedFileIsMovedAsideAndAFreshOneWritten) {
  const fs::path file = temp.path() / "settings";
  const std::string torn = "KXAR\x01 torn in the middle of a write";
  std::ofstream(file, std::ios::binary) << torn;
  {
    Settings store(file);
    EXPECT_FALSE(store.fileProblem());
    EXPECT_TRUE(store.persistentDomain().empty());
    store.setInteger(2, "IconSize");
    ASSERT_TRUE(store.synchronize());
  }
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(temp.path()))
    if (e.path().filename().string().rfind("settings.corrupt-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(settingsFileText(aside[0]), torn);
  // A second store on the same path reads back the freshly written value.
  EXPECT_EQ(Settings(file).integerForKey("IconSize"), 2);
}

TEST_F(SettingsFileRefusal, AnEmptyFileIsAnEmptyStore) {
  const fs::path file = temp.path() / "settings";
  // The temporary stream creates a zero-length file and closes it at the end of the statement.
  std::ofstream{file};
  // Unlike the three-byte file refused above, zero bytes open as an empty store with no problem.
  Settings store(file);
  EXPECT_FALSE(store.fileProblem());
  store.setInteger(2, "IconSize");
  ASSERT_TRUE(store.synchronize());
  EXPECT_EQ(Settings(file).integerForKey("IconSize"), 2);
}

TEST_F(SettingsFileRefusal, ABareNameIsInTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  // The bare name resolves against this folder. The checks inside use EXPECT, not ASSERT, so the
  // previous folder is always restored before the final check.
  fs::current_path(temp.path());
  {
    Settings store("fresh.kxs");
    EXPECT_FALSE(store.fileProblem());
    store.setInteger(2, "IconSize");
    EXPECT_TRUE(store.synchronize());
  }
  fs::current_path(previous);
  EXPECT_EQ(Settings(temp.path() / "fresh.kxs").integerForKey("IconSize"), 2);
}

// The settings file's format is pinned: a file written by the store as it was at this format's
// start must read back to the same values in every later version.
TEST_F(SettingsFileRefusal, AFileOfTheFirstFormatReadsBackToTheSameValues) {
  // A relative source name is relative to the folder the test program was built in.
  fs::path source = __FILE__;
  // /proc/self/exe resolves to the running program's real path, and its folder anchors the
  // relative name.
  if (source.is_relative()) source = fs::canonical("/proc/self/exe").parent_path() / source;
  const fs::path fixture = source.parent_path() / "fixtures" / "settings-format-1.settings";
  ASSERT_TRUE(fs::exists(fixture)) << fixture;
  const fs::path copy = temp.path() / "settings";
  // The store opens a copy, so the fixture itself is never touched and serves as the reference in
  // the last check.
  fs::copy_file(fixture, copy);
  // One value for each kind the format carries: integers, a boolean, a float, a double, non-ASCII
  // text, raw bytes, the largest unsigned 64-bit value, and a negative integer of magnitude 2^53 +
  // 1, which a double cannot hold exactly. It also has a date with nanoseconds, arrays, nested
  // dictionaries and empty containers.
  const ValueDictionary expected = {
      {"IconSize", 1},
      {"ShowHiddenApps", true},
      {"WindowTransparecy", 0.7f},
      {"IconSpacing", 20.0},
      {"CommandKey", "\xE2\x8C\x98 (Command)"},
      {"BorderColor", Bytes{0x04, 0x0b, 0x74, 0x79, 0x70, 0x65, 0x64, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6d}},
      {"installIdHigh", std::numeric_limits<std::uint64_t>::max()},
      {"negative", std::int64_t(-9007199254740993LL)},
      {"stamp", dateFromUnixNanoseconds(1'765'000'000'123'456'789LL)},
      {"history", ValueArray{ValueDictionary{{"_ts", 7.5}, {"v", "x"}}, Value(), Value(false)}},
      {"WindowSwitchShortcutKey",
       ValueDictionary{
           {"KeyCode", 48}, {"ModifierFlags", 1048576u}, {"nested", ValueDictionary{{"empty", ValueArray{}}}}}},
      {"emptyString", ""},
  };
  Settings store(copy);
  EXPECT_FALSE(store.fileProblem());
  EXPECT_EQ(store.persistentDomain(), expected);
  // The float is also read through its typed getter and compared within float precision, not for
  // exact equality.
  EXPECT_FLOAT_EQ(store.floatForKey("WindowTransparecy"), 0.7f);
  EXPECT_EQ(settingsFileText(copy), settingsFileText(fixture));  // reading never rewrites it
}

}  // namespace
