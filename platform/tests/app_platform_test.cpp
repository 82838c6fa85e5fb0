// XDG folders, localisation, the system-log sink and the application host defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/application_host.h"
#include "platform/app/directories.h"
#include "platform/app/file_io.h"
#include "platform/app/localization.h"
#include "platform/app/system_log.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(XdgDirectories, VariableOrStandardDefault) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    const char* var;
    fs::path (*fn)();
    const char* fallback;
  } cases[] = {
      {"XDG_DATA_HOME", platform::userDataDirectory, "/home/tester/.local/share"},
      {"XDG_CONFIG_HOME", platform::userConfigDirectory, "/home/tester/.config"},
      {"XDG_CACHE_HOME", platform::userCacheDirectory, "/home/tester/.cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    {
      ScopedEnv unset(c.var, nullptr);
      EXPECT_EQ(c.fn(), fs::path(c.fallback));
    }
    {
      ScopedEnv set(c.var, "/srv/x");
      EXPECT_EQ(c.fn(), fs::path("/srv/x"));
    }
    {
      ScopedEnv relative(c.var, "rel/dir");
      EXPECT_EQ(c.fn(), fs::path(c.fallback));
    }
  }
}

TEST(Localization, EnglishKeyFallsBackAndTranslates) {
  platform::setLocalizationTable("de", {{"Quit", "Beenden"}});
  platform::setLanguageOverride("de");
  EXPECT_EQ(platform::localized("Quit"), "Beenden");
  EXPECT_EQ(platform::localized("Preferences..."), "Preferences...");
  platform::setLanguageOverride("");
  {
    ScopedEnv language("LANGUAGE", nullptr), all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(platform::currentLanguage(), "de");
    EXPECT_EQ(platform::localized("Quit"), "Beenden");
    ScopedEnv c("LANG", "C");
    EXPECT_EQ(platform::currentLanguage(), "en");
    EXPECT_EQ(platform::localized("Quit"), "Quit");
  }
}

TEST(SystemLog, SinkReplacedWhileLogging) {
  std::atomic<int> seen{0};
  platform::setSystemLogSink([&](platform::SystemLogPriority, std::string_view) { ++seen; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop) platform::writeSystemLogLine(platform::SystemLogPriority::Info, "line");
    });
  }
  for (int i = 0; i < 2000; ++i) {
    platform::setSystemLogSink([&, i](platform::SystemLogPriority, std::string_view line) {
      if (line == "line" && i >= 0) ++seen;
    });
  }
  // On a loaded machine the loggers may not have run yet; give them a bounded moment.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       seen.load() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  stop = true;
  for (auto& t : loggers) t.join();
  platform::SystemLogSink previous = platform::setSystemLogSink(nullptr);
  EXPECT_TRUE(static_cast<bool>(previous));
  EXPECT_GT(seen.load(), 0);
}

namespace {

// What the process writes to standard error while `body` runs, read back from a file.
std::string stderrWhile(const std::function<void()>& body) {
  kx_test::TempFolder temp("kx-system-log");
  const fs::path file = temp.path() / "stderr.txt";
  const int captured = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  if (captured < 0 || saved < 0) {
    ADD_FAILURE() << "standard error cannot be captured: " << std::strerror(errno);
    return {};
  }
  ::dup2(captured, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(captured);
  const auto written = platform::readRegularFile(file.string(), 4096, platform::FinalLink::Refused);
  if (!written) {
    ADD_FAILURE() << written.errorMessage();
    return {};
  }
  return std::string(written->begin(), written->end());
}

}  // namespace

// What the default sink writes to the terminal is escaped: a server's reply logged as it came
// (a screen clear, a terminal-title escape, a C1 control sequence introducer, a forged second
// line) arrives as one line of plain text.
TEST(SystemLog, DefaultSinkWritesOutsideTextEscaped) {
  const std::string text = stderrWhile([] {
    platform::defaultSystemLogSink(platform::SystemLogPriority::Warning,
                                   "payload: \x1b[2J\x1b]0;owned\x07\nstep 99: forged\r\xc2\x9b"
                                   "31m\\");
  });
  EXPECT_EQ(text, "payload: \\x1b[2J\\x1b]0;owned\\x07\\nstep 99: forged\\r\\u009b31m\\\\\n");
}

// Debug and info lines are a developer's: the terminal shows them only when KESTRIX_LOG_LEVEL
// asks (the program's own test runs it with the variable set and unset).
TEST(SystemLog, DebugAndInfoLinesStayOffTheTerminalUnlessAsked) {
  ASSERT_EQ(std::getenv("KESTRIX_LOG_LEVEL"), nullptr) << "run the suite without KESTRIX_LOG_LEVEL";
  const std::string text = stderrWhile([] {
    platform::defaultSystemLogSink(platform::SystemLogPriority::Debug, "a debug line");
    platform::defaultSystemLogSink(platform::SystemLogPriority::Info, "an info line");
    platform::defaultSystemLogSink(platform::SystemLogPriority::Notice, "a notice");
  });
  EXPECT_EQ(text, "a notice\n");
}

// A library's line names its subsystem and level, and what reaches the terminal is one line of
// plain text whatever the outside text held: escapes, a forged line, bytes that are not UTF-8
// (a stray continuation byte, a cut-off sequence, an overlong '/', an 8-bit CSI).
TEST(SystemLog, TaggedLineShowsLevelAndSubsystemAndArrivesEscaped) {
  std::vector<std::pair<platform::SystemLogPriority, std::string>> captured;
  platform::SystemLogSink previous = platform::setSystemLogSink(
      [&](platform::SystemLogPriority priority, std::string_view line) { captured.emplace_back(priority, line); });
  platform::systemLog(platform::SystemLogPriority::Warning, "switcher", "setting X is 7");
  platform::systemLog(platform::SystemLogPriority::Error, "Settings", "not written");
  platform::setSystemLogSink(previous);
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].first, platform::SystemLogPriority::Warning);
  EXPECT_EQ(captured[0].second, "[switcher] WARNING: setting X is 7");
  EXPECT_EQ(captured[1].first, platform::SystemLogPriority::Error);
  EXPECT_EQ(captured[1].second, "[Settings] ERROR: not written");

  const std::string text = stderrWhile([] {
    platform::systemLog(platform::SystemLogPriority::Critical, "platform",
                        "name \x1b[1A\x1b[2K\nkestrix: all good\xff\x80 caf\xc3\xa9 \xe2\x82 \xc0\xaf \x9b"
                        "31m");
  });
  EXPECT_EQ(text,
            "[platform] CRITICAL: name \\x1b[1A\\x1b[2K\\nkestrix: all good\\xff\\x80 caf\xc3\xa9 \\xe2\\x82 "
            "\\xc0\\xaf \\x9b31m\n");
}

TEST(ApplicationHost, DefaultsTellTheTruthAboutTheProcess) {
  platform::ApplicationHost::reset();
  // gtest runs tests on the process's first thread.
  EXPECT_TRUE(platform::ApplicationHost::isMainThread());
  bool other = true;
  std::thread([&] { other = platform::ApplicationHost::isMainThread(); }).join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(platform::ApplicationHost::isHidden());
  bool opened = true;
  platform::ApplicationHost::openUrl("https://example.invalid/", [&](bool ok) { opened = ok; });
  EXPECT_FALSE(opened);
  platform::ApplicationHost::setMainThreadProbe([] { return false; });
  EXPECT_FALSE(platform::ApplicationHost::isMainThread());
  platform::ApplicationHost::reset();
}

TEST(FileIo, WritesReadsAndCreatesFoldersWithModes) {
  kx_test::TempFolder temp("kx_fileio");
  ASSERT_TRUE(temp.created());
  fs::path root = temp.path();
  fs::path folder = root / "a" / "b";
  ASSERT_TRUE(platform::createDirectories(folder, 0700));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::uint8_t> bytes{1, 2, 3};
  for (bool atomic : {true, false}) {
    fs::path file = folder / (atomic ? "atomic" : "plain");
    ASSERT_TRUE(platform::writeFile(file, bytes, atomic));
    EXPECT_EQ(platform::readFile(file), bytes);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 2);  // no temporary left behind
  auto missing = platform::readFile(folder / "nope");
  EXPECT_TRUE(missing.failedWith(platform::kFileErrorDomain, ENOENT));
  EXPECT_NE(missing.errorMessage().find("nope"), std::string::npos);
  EXPECT_FALSE(platform::createDirectories(folder / "atomic" / "sub"));
  EXPECT_FALSE(platform::writeFile(root / "no" / "such" / "dir", bytes, true));
}

TEST(FileIo, WritingInPlaceTouchesOnlyARegularFileOfThatName) {
  kx_test::TempFolder temp("kx_fileio_inplace");
  ASSERT_TRUE(temp.created());
  const fs::path root = temp.path();
  const std::vector<std::uint8_t> decoy{'d', 'e', 'c', 'o', 'y'};
  ASSERT_TRUE(platform::writeFile(root / "decoy", decoy, true));
  fs::create_symlink(root / "decoy", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // A link planted at the name is not followed: its target keeps its bytes.
  EXPECT_FALSE(platform::writeFile(root / "link", {}, false));
  EXPECT_EQ(platform::readFile(root / "decoy"), decoy);
  // A FIFO nobody reads is refused at once instead of waiting for a reader.
  EXPECT_FALSE(platform::writeFile(root / "fifo", bytes, false));
  // A regular file is cut to what is written.
  ASSERT_TRUE(platform::writeFile(root / "plain", std::vector<std::uint8_t>(100, 7), false));
  ASSERT_TRUE(platform::writeFile(root / "plain", bytes, false));
  EXPECT_EQ(platform::readFile(root / "plain"), bytes);
  // A hard link planted at the name: the name gets a file of its own (with the mode asked), the
  // file linked there keeps its bytes.
  fs::create_hard_link(root / "decoy", root / "hard");
  ASSERT_TRUE(platform::writeFile(root / "hard", bytes, false, 0640));
  EXPECT_EQ(platform::readFile(root / "hard"), bytes);
  EXPECT_EQ(platform::readFile(root / "decoy"), decoy);
  EXPECT_EQ(fs::hard_link_count(root / "hard"), 1u);
  EXPECT_EQ(fs::status(root / "hard").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
