// The kestrix program, run as a person runs it: the built-in switch, its transcript and panel
// picture, and clear errors with a non-zero exit for bad files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/desktop_json.h"
#include "platform/desktop/image.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A run that takes this long has hung. It stays under ctest's five minutes for the whole test,
// and leaves room for the slowest run: thousands of windows drawn, which takes about 50 s under
// the address sanitizer on a quiet machine and went past a minute in a plain build with every
// core busy.
constexpr int kHangSeconds = 240;

}  // namespace

namespace {
// status is the program's exit code, or -1 when popen fails or the shell did not exit normally;
// output is stdout and stderr interleaved.
struct ProgramRun {
  int status;
  std::string output;
};

class ShellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    // dir_ is set only after the temp folder exists, so every path the tests build lies inside a
    // fresh folder of their own.
    dir_ = temp_.path();
  }

  // Runs kestrix with its own settings file; any run that takes longer than kHangSeconds is a hang.
  ProgramRun run(const std::string& args) {
    // Every run through here names a settings file in the temp folder, so the user's real settings
    // are never read or written; runRaw is for the tests that choose the --settings path
    // themselves.
    return runRaw("--settings '" + (dir_ / "settings").string() + "' " + args);
  }

  ProgramRun runRaw(const std::string& args, const std::string& folder = ".") {
    // cd first, so relative paths in args resolve in folder; the config, cache and runtime folders
    // point into dir_; timeout sends SIGTERM after kHangSeconds and SIGKILL 5 s later, so a hang
    // shows as timeout's non-zero status rather than blocking the suite; 2>&1 puts stderr in the
    // same pipe.
    const std::string cmd = "cd '" + folder + "' && XDG_CONFIG_HOME='" + dir_.string() + "/config' XDG_CACHE_HOME='" +
                            dir_.string() + "/cache' XDG_RUNTIME_DIR='" + runtimeDir().string() + "' timeout -k 5 " +
                            std::to_string(kHangSeconds) + " '" KESTRIX_BINARY "' " + args + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    // -1 stays the status when the pipe cannot be opened, which no test expects, so such a run
    // fails its checks.
    ProgramRun r{-1, ""};
    if (!pipe) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // pclose answers the shell's wait status; WEXITSTATUS unpacks it into the plain exit code the
    // tests compare with 0 and 2.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  fs::path runtimeDir() {
    // create_directories does nothing when the folder is already there, so calling this once per
    // run is harmless.
    fs::create_directories(dir_ / "runtime");
    return dir_ / "runtime";
  }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The file is replaced each time, so cases that reuse one name, such as bad.json, each see
    // only their own content.
    std::ofstream(p) << text;
    return p.string();
  }

  kx_test::TempFolder temp_{"kx-shell-program"};
  fs::path dir_;
};
}  // namespace

TEST_F(ShellProgramTest, BuiltInSwitchPrintsItsTranscriptAndWritesThePanel) {
  // The out subfolder is never created by the test, so this run also checks that the program makes
  // a missing parent folder for its picture.
  const std::string png = (dir_ / "out" / "panel.png").string();
  const std::string screen = (dir_ / "screen.png").string();
  const ProgramRun r = run("--png '" + png + "' --screen-png '" + screen + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  // Each line is looked for anywhere in the transcript; their order is not checked.
  for (const char* line :
       {"launch: switcher created, key-event tap on the main run loop", "front: Editor", "step 2: Tab",
        "panel: [0] Editor  [1] Mail  [2] Browser  [3] Terminal  [4] Files", "selected: [1] Mail",
        "selected: [2] Browser", "hide Browser (pid 103)", "panel: [0] Editor  [1] Mail  [2] Terminal  [3] Files",
        "panel closed", "activate Mail (pid 102) options 3", "bring to front Mail (pid 102) options 0"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  auto read = platform::Image::fromPNGFile(png);
  ASSERT_TRUE(read.ok()) << read.errorMessage();
  const platform::Image img = *read;
  EXPECT_EQ(img.pixelWidth(), 500);  // four 100-point cells with 20-point margins
  EXPECT_EQ(img.pixelHeight(), 140);
  auto readWhole = platform::Image::fromPNGFile(screen);
  ASSERT_TRUE(readWhole.ok()) << readWhole.errorMessage();
  const platform::Image whole = *readWhole;
  // The whole-screen picture has the built-in desktop's 1440 by 900 size.
  EXPECT_EQ(whole.pixelWidth(), 1440);
  EXPECT_EQ(whole.pixelHeight(), 900);
}

TEST_F(ShellProgramTest, BuiltInScenarioEndsWithAWindowSwitch) {
  const std::string png = (dir_ / "panel.png").string();
  const std::string windowPng = (dir_ / "windows.png").string();
  const ProgramRun r = run("--png '" + png + "' --window-png '" + windowPng + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"launch: window switcher on the hot key \u2325\u21E5", "step 6: hold Option",
                           "hot key Opt+Tab", "window panel shown",
                           "window panel:  [0] Mail \u2014 Inbox (3)  [1] Editor \u2014 notes.md  "
                           "[2] Terminal \u2014 ~/work  [3] Files \u2014 Documents",
                           "window selected: [1] Editor \u2014 notes.md", "window selected: [2] Terminal \u2014 ~/work",
                           "perform AXRaise on Terminal (pid 105)", "bring to front Terminal (pid 105) options 1",
                           "window panel closed", "front: Terminal"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  const auto img = platform::Image::fromPNGFile(windowPng);
  // The result converts to bool the same way ok() answers, and -> reaches the image it holds.
  ASSERT_TRUE(img) << img.errorMessage();
  EXPECT_EQ(img->pixelWidth(), 800);
  EXPECT_EQ(img->pixelHeight(), 4 * 34 + 40);  // four listed windows
}

TEST_F(ShellProgramTest, UsersOwnDesktopAndScenario) {
  const std::string desktop = write("desk.json", R"({"screens": [{"frame": [0, 0, 1024, 768]}],
    "applications": [{"pid": 7, "name": "One"}, {"pid": 8, "name": "Two"}, {"pid": 9, "name": "Three"}],
    "windows": [{"number": 1, "owner": 7, "bounds": [0, 0, 300, 300]},
                {"number": 2, "owner": 8, "bounds": [0, 0, 300, 300]},
                {"number": 3, "owner": 9, "bounds": [0, 0, 300, 300]}]})");
  // Holding Shift with Command reverses the step, so one Tab from the front application is
  // expected to land on the last of the three cells, [2] Three, which releasing brings to the
  // front.
  const std::string scenario = write("scen.json", R"({"settings": {"ShowAppsIndex": 0},
    "steps": [{"hold": ["Command", "Shift"]}, {"key": "Tab"}, {"release": ["Command", "Shift"]}]})");
  const ProgramRun r =
      run("--desktop '" + desktop + "' --scenario '" + scenario + "' --png '" + (dir_ / "p.png").string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("selected: [2] Three"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("front: Three"), std::string::npos) << r.output;
}

struct BadFileCase {
  const char* what;
  const char* option;
  // problem is only a piece of the message, looked for after the "[shell] ERROR: <path>: " prefix.
  const char* content;  // nullptr: the file does not exist
  const char* problem;
};

TEST_F(ShellProgramTest, BadFilesGetAClearMessageAndANonZeroExit) {
  const BadFileCase cases[] = {
      {"missing desktop", "--desktop", nullptr, "no such file"},
      {"desktop not JSON", "--desktop", "{\"screens\": [", "not valid JSON"},
      {"desktop unknown key", "--desktop", R"({"screens": [{"frame": [0,0,10,10]}], "apps": []})", "apps: unknown key"},
      {"desktop without screens", "--desktop", R"({"applications": []})", "screens: missing"},
      {"desktop duplicate pid", "--desktop",
       R"({"screens": [{"frame": [0,0,10,10]}], "applications": [{"pid": 1, "name": "a"}, {"pid": 1, "name": "b"}]})",
       "applications[1].pid: process id 1 used twice"},
      {"desktop window of nobody", "--desktop",
       R"({"screens": [{"frame": [0,0,10,10]}], "windows": [{"number": 1, "owner": 5, "bounds": [0,0,1,1]}]})",
       "windows[0].owner: no application has process id 5"},
      {"desktop icon file missing", "--desktop",
       R"({"screens": [{"frame": [0,0,10,10]}], "applications": [{"pid": 1, "name": "a", "icon": "nope.png"}]})",
       "applications[0].icon: "},
      {"desktop bad colour", "--desktop", R"({"screens": [{"frame": [0,0,10,10]}], "wallpaper": ["red", "#000000"]})",
       "wallpaper[0]: expected a colour"},
      {"scenario unknown key name", "--scenario", R"({"steps": [{"key": "Banana"}]})",
       "steps[0].key: unknown key \"Banana\""},
      {"scenario unknown step", "--scenario", R"({"steps": [{"jump": 1}]})", "steps[0]: unknown step \"jump\""},
      {"scenario unknown modifier", "--scenario", R"({"steps": [{"hold": "Hyper"}]})", "unknown modifier \"Hyper\""},
      {"scenario bad colour setting", "--scenario", R"({"settings": {"WindowColor": 3}, "steps": []})",
       "settings.WindowColor: a colour is written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // absent.json is never written, so the nullptr case always names a missing file.
    const std::string path = c.content ? write("bad.json", c.content) : (dir_ / "absent.json").string();
    const ProgramRun r = run(std::string(c.option) + " '" + path + "'");
    EXPECT_EQ(r.status, 2);
    // Every message begins with the prefix, then the path exactly as given and a colon, so the
    // user sees which file was at fault.
    EXPECT_NE(r.output.find("[shell] ERROR: " + path + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.problem), std::string::npos) << r.output;
  }
  // The temp folder itself passed as a desktop file must be refused as a folder, also with status
  // 2.
  const ProgramRun folder = run("--desktop '" + dir_.string() + "'");
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.output.find("is a folder"), std::string::npos);
  // An unknown option fails the same way as a bad file, with status 2 and its name quoted.
  const ProgramRun unknown = run("--frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown argument \"--frobnicate\""), std::string::npos);
}

TEST_F(ShellProgramTest, TheExampleFilesInTheDocsRun) {
  // KESTRIX_SOURCE_DIR comes from the build, so the test reads the example files shipped in docs
  // and fails when they no longer match the program.
  const std::string docs = KESTRIX_SOURCE_DIR "/docs/";
  const ProgramRun r = run("--desktop '" + docs + "example-desktop.json' --scenario '" + docs +
                           "example-scenario.json' --png '" + (dir_ / "example.png").string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"panel: [0] Editor  [1] Mail  [2] Browser  [3] Terminal  [4] Files  [5] Music (hidden)",
                           "step 4: hover over cell 3", "selected: [3] Terminal", "terminate Terminal (pid 105)",
                           "selected: [0] Editor", "activate Editor (pid 104) options 3"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_TRUE(fs::exists(dir_ / "example.png"));
}

namespace {
// Every entry under a folder with its kind, size and contents, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Keys are full paths; each value joins the mode (kind and permissions), the device number and
  // the size, plus the bytes of a regular file, so any rename, new file, changed permission or
  // rewrite shows as a different map.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_rdev) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      what += " " + bytes.str();
    }
    out[e.path().string()] = what;
  }
  return out;
}
}  // namespace

// What lies at a --settings path and is not a settings file is refused, and nothing there is
// renamed or written.
TEST_F(ShellProgramTest, SettingsPathsOfAnotherKindAreRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;  // makes the thing in the folder, answers its path
    const char* problem;
  };
  // Each case builds its thing inside its own folder and answers the path handed to --settings;
  // problem is the expected end of the error line.
  std::vector<Case> cases = {
      {"a folder of documents",
       [](const fs::path& f) {
         fs::create_directories(f / "docs");
         std::ofstream(f / "docs" / "letter.txt") << "Dear reader";
         return f / "docs";
       },
       "is a folder, not a regular file"},
      {"a text file",
       [](const fs::path& f) {
         std::ofstream(f / "notes.txt") << "keep me\n";
         return f / "notes.txt";
       },
       "is not a settings file"},
      {"a named pipe",
       [](const fs::path& f) {
         ::mkfifo((f / "pipe").c_str(), 0600);
         // The FIFO is only created, never opened, so a program that tried to read it would block
         // until timeout's limit rather than fail at once.
         return f / "pipe";
       },
       "is a FIFO, not a regular file"},
      {"a symbolic link to a text file",
       [](const fs::path& f) {
         std::ofstream(f / "target.txt") << "text";
         fs::create_symlink(f / "target.txt", f / "link");
         return f / "link";
       },
       "is a symbolic link, not a regular file"},
  };
  // A device node like /dev/null can be made only with the privilege to make devices.
  if (::geteuid() == 0)
    cases.push_back({"a device like /dev/null",
                     [](const fs::path& f) {
                       ::mknod((f / "null").c_str(), S_IFCHR | 0600, makedev(1, 3));
                       // makedev(1, 3) is the device number /dev/null itself has on Linux.
                       return f / "null";
                     },
                     "is a device, not a regular file"});
  // n numbers the case folders, so each snapshot covers only its own case.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path target = c.make(folder);
    const auto before = snapshot(folder);
    // runRaw, so the refused path is the only --settings given rather than the fixture's own
    // settings file.
    const ProgramRun r = runRaw("--settings '" + target.string() + "'");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("[shell] ERROR: " + target.string() + ": " + c.problem), std::string::npos) << r.output;
    // An equal snapshot shows that nothing in the folder was renamed, replaced, backed up beside
    // it or written.
    EXPECT_EQ(snapshot(folder), before);
  }
}

TEST_F(ShellProgramTest, ABareSettingsNameMeansTheCurrentFolder) {
  // The run starts in dir_, so the bare name fresh.kxs must land there; its parent path is empty,
  // which the program must read as the current folder rather than report as "empty path".
  const ProgramRun r = runRaw("--settings fresh.kxs --png '" + (dir_ / "p.png").string() + "'", dir_.string());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("empty path"), std::string::npos) << r.output;
  ASSERT_TRUE(fs::is_regular_file(dir_ / "fresh.kxs"));
  platform::Settings stored(dir_ / "fresh.kxs");
  EXPECT_EQ(stored.integerForKey("IconSize"), 1);  // the launch's defaults were saved there
  // The file it made is a settings file, so a second run takes it.
  EXPECT_EQ(runRaw("--settings fresh.kxs --png p.png", dir_.string()).status, 0);
}

TEST_F(ShellProgramTest, AScenariosSettingsHoldForTheRunOnly) {
  const std::string scenario =
      write("scen.json", R"({"settings": {"IconSize": 5, "IconSpacing": 10, "HideCaptions": true},
    "steps": [{"hold": "Command"}, {"key": "Tab"}, {"release": "Command"}]})");
  const std::string png = (dir_ / "p.png").string();
  const ProgramRun r = run("--scenario '" + scenario + "' --png '" + png + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  const auto read = platform::Image::fromPNGFile(png);
  ASSERT_TRUE(read.ok()) << read.errorMessage();
  const platform::Image& img = *read;
  EXPECT_EQ(img.pixelHeight(), 160 + 40);  // IconSize 5 is 160 points, in effect during the run
  platform::Settings stored(dir_ / "settings");
  EXPECT_EQ(stored.integerForKey("IconSize"), 1);  // the launch default, not the scenario's 5
  // The launch default IconSpacing of 20 is stored, not the scenario's 10.
  EXPECT_FLOAT_EQ(stored.floatForKey("IconSpacing"), 20.0f);
  // HideCaptions is not written at all, since the launch stores no value for it.
  EXPECT_FALSE(stored.containsKey("HideCaptions"));
}

// Hostile files end with the usual message and status 2, in bounded time; nothing crashes.
TEST_F(ShellProgramTest, HostileFilesGetTheUsualErrorInBoundedTime) {
  // One screen, spliced into the desktop cases so that each fails only on the value under test.
  const std::string screen = R"("screens": [{"frame": [0, 0, 1440, 900]}])";
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  const fs::path big = dir_ / "big.json";
  std::ofstream(big) << "{";
  // The file is "{" followed by zero bytes up to one byte past the limit, so it must fail on its
  // size, not on parsing.
  fs::resize_file(big, platform::kMaxDesktopFileBytes + 1);
  struct Case {
    const char* what;
    const char* option;
    std::string path;
    const char* problem;
  };
  // Each case holds a value that overflows, nests, is too large or is no regular file at all;
  // every one must end with status 2 and a message naming it.
  const Case cases[] = {
      {"1e400 in a desktop", "--desktop", write("d1.json", "{" + screen + R"(, "mouse": [1e400, 0]})"),
       "not valid JSON: number overflow parsing '1e400'"},
      {"1e400 in a scenario", "--scenario", write("s1.json", R"({"steps": [{"mouse": [0, -1e400]}]})"),
       "not valid JSON: number overflow"},
      {"owner past 32 bits", "--desktop",
       write("d2.json", "{" + screen + R"(, "applications": [{"pid": 1000, "name": "a"}],
         "windows": [{"number": 1, "owner": 4294968296, "bounds": [0, 0, 10, 10]}]})"),
       "windows[0].owner: out of range"},
      {"layer of 2^32", "--desktop", write("d3.json", "{" + screen + R"(, "applications": [{"pid": 1000, "name": "a"}],
         "windows": [{"number": 1, "owner": 1000, "layer": 4294967296, "bounds": [0, 0, 10, 10]}]})"),
       "windows[0].layer: out of range"},
      {"a screen 32768 wide", "--desktop", write("d4.json", R"({"screens": [{"frame": [0, 0, 32768, 900]}]})"),
       "screens[0].frame: a screen is at most 8192 points wide and high"},
      {"a misspelt setting", "--scenario", write("s2.json", R"({"settings": {"IconSzie": 2}, "steps": []})"),
       "settings.IconSzie: unknown setting"},
      {"a spacing of 1e308", "--scenario", write("s3.json", R"({"settings": {"IconSpacing": 1e308}, "steps": []})"),
       "settings.IconSpacing: out of range"},
      {"an integer setting past 64 bits", "--scenario",
       write("s4.json", R"({"settings": {"IconSize": 18446744073709551615}, "steps": []})"),
       "settings.IconSize: out of range"},
      {"a hover past 64 bits", "--scenario", write("s5.json", R"({"steps": [{"hover": 18446744073709551615}]})"),
       "steps[0].hover: expected a cell position"},
      {"a scenario nested 100000 deep", "--scenario",
       write("s6.json", std::string(100000, '[') + std::string(100000, ']')),
       "not valid JSON: it nests deeper than 200 levels"},
      {"/dev/zero as a desktop", "--desktop", "/dev/zero", "is a device, not a regular file"},
      {"a FIFO as a desktop", "--desktop", (dir_ / "fifo.json").string(), "is a FIFO, not a regular file"},
      {"a FIFO as a scenario", "--scenario", (dir_ / "fifo.json").string(), "is a FIFO, not a regular file"},
      {"a desktop past the size limit", "--desktop", big.string(), "is larger than the 8 MiB allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs under the fixture's timeout, so one that hangs ends with timeout's status
    // instead of 2 and fails.
    const ProgramRun r = run(std::string(c.option) + " '" + c.path + "'");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("[shell] ERROR: " + c.path + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.problem), std::string::npos) << r.output;
  }
}

TEST_F(ShellProgramTest, ATallWindowAndAWideSpacingStillDraw) {
  // Bounds of -1e300 and 1e308, and a height of 1e18, are far past any screen; drawing them must
  // neither fail nor make the panel or screen picture huge.
  const std::string desktop = write("tall.json", R"({"screens": [{"frame": [0, 0, 640, 480]}],
    "applications": [{"pid": 1, "name": "Tall"}, {"pid": 2, "name": "Short"}],
    "windows": [{"number": 1, "owner": 1, "bounds": [10, -1e300, 300, 1e308]},
                {"number": 2, "owner": 2, "bounds": [100, 100, 200, 1e18]}]})");
  // The config folder is made before the settings file is written, so the run finds the folders it
  // expects.
  fs::create_directories(dir_ / "config");
  {
    // A stored spacing far out of range is read as the default, with a warning.
    platform::Settings stored(dir_ / "settings");
    // The braces end the store's life before the program runs, so the run reads the file as this
    // store leaves it.
    stored.setObject(platform::Value(1e308), "IconSpacing");
  }
  const ProgramRun r = run("--desktop '" + desktop + "' --png '" + (dir_ / "p.png").string() + "' --screen-png '" +
                           (dir_ / "s.png").string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  // The warning gives the stored value, the allowed range of 0 to 100 and the default of 20 used
  // instead.
  EXPECT_NE(r.output.find("WARNING: setting IconSpacing is 1e+308, outside 0 to 100; using 20"), std::string::npos)
      << r.output;
  const auto read = platform::Image::fromPNGFile((dir_ / "p.png").string());
  ASSERT_TRUE(read.ok()) << read.errorMessage();
  const platform::Image& panel = *read;
  // Even with the huge windows, the panel stays within the 640-point screen.
  EXPECT_LE(panel.pixelWidth(), 640);
}

TEST_F(ShellProgramTest, ControlCharactersInNamesAreEscapedInTheTranscript) {
  // The first name holds a newline followed by a forged transcript line, and an escape sequence
  // that would clear a terminal screen; the second holds a backslash.
  const std::string desktop = write("evil.json", R"({"screens": [{"frame": [0, 0, 1024, 768]}],
    "applications": [{"pid": 7, "name": "Evil\nfront: Forged\u001b[2J"}, {"pid": 8, "name": "Plain\\Name"}],
    "windows": [{"number": 1, "owner": 7, "bounds": [0, 0, 300, 300]},
                {"number": 2, "owner": 8, "bounds": [0, 0, 300, 300]}]})");
  const ProgramRun r = run("--desktop '" + desktop + "' --png '" + (dir_ / "p.png").string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  // A newline shows as backslash-n and the escape byte as \x1b, so the whole name stays on the
  // single front line.
  EXPECT_NE(r.output.find("front: Evil\\nfront: Forged\\x1b[2J"), std::string::npos) << r.output;
  // A backslash in a name is itself doubled, so an escape written by the program can never be
  // confused with one that was in the name.
  EXPECT_NE(r.output.find("Plain\\\\Name"), std::string::npos) << r.output;
  // No real newline is followed by the forged line, and no raw escape byte reaches the output.
  EXPECT_EQ(r.output.find("\nfront: Forged"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
}

// The window switcher's transcript lines show window titles escaped as well: a title that
// clears the screen, sets the terminal's title or forges a step line reaches the terminal as
// plain text.
TEST_F(ShellProgramTest, ControlCharactersInWindowTitlesAreEscapedInTheTranscript) {
  const std::string desktop = write("evil-windows.json", R"({"screens": [{"frame": [0, 0, 1024, 768]}],
    "applications": [{"pid": 7, "name": "One"}, {"pid": 8, "name": "Two\u001b[31m"}],
    "windows": [{"number": 1, "owner": 7, "title": "clear\u001b[2Jtitle\u001b]0;owned\u0007",
                 "bounds": [0, 0, 300, 300]},
                {"number": 2, "owner": 8, "title": "x\nstep 99: forged\r", "bounds": [0, 0, 300, 300]}]})");
  // Option with two Tabs opens the window panel and moves its selection, so both titles reach its
  // transcript lines.
  const std::string scenario = write("evil-windows-scen.json", R"({"steps": [{"hold": "Option"}, {"key": "Tab"},
    {"key": "Tab"}, {"release": "Option"}]})");
  const ProgramRun r =
      run("--desktop '" + desktop + "' --scenario '" + scenario + "' --png '" + (dir_ / "p.png").string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("window panel:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("One \u2014 clear\\x1b[2Jtitle\\x1b]0;owned\\x07"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Two\\x1b[31m \u2014 x\\nstep 99: forged\\r"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\nstep 99:"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
  // The BEL byte that ends the title-setting sequence is escaped too.
  EXPECT_EQ(r.output.find('\x07'), std::string::npos) << r.output;
}

// Thousands of screen-sized windows stacked with small offsets: a picture draws what shows, once.
TEST_F(ShellProgramTest, ThousandsOfHugeWindowsDrawInBoundedTime) {
  // 1000 applications, each owning five of the 5000 windows through owner 100 + i % 1000; opacity
  // alternates between 0.5 and 1.
  std::ostringstream apps, windows;
  for (int i = 0; i < 1000; ++i) apps << (i ? "," : "") << R"({"pid": )" << 100 + i << R"(, "name": "A)" << i << "\"}";
  for (int i = 0; i < 5000; ++i)
    windows << (i ? "," : "") << R"({"number": )" << i + 1 << R"(, "owner": )" << 100 + i % 1000
            << R"(, "title": "window", "alpha": )" << (i % 2 ? "1" : "0.5") << R"(, "bounds": [)" << i % 700 << ", "
            << i % 500 << ", 1e9, 1e9]}";
  const std::string desktop = write("stack.json", R"({"screens": [{"frame": [0, 0, 1440, 900]}], "applications": [)" +
                                                      apps.str() + R"(], "windows": [)" + windows.str() + "]}");
  const ProgramRun r = run("--desktop '" + desktop + "' --png '" + (dir_ / "p.png").string() + "' --screen-png '" +
                           (dir_ / "s.png").string() + "'");
  // Only the first 2000 characters are shown on failure, since a transcript naming thousands of
  // windows is long.
  ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
  // The screen picture line shows that the whole-screen picture was written within the fixture's
  // time limit.
  EXPECT_NE(r.output.find("screen: 1440x900 picture written"), std::string::npos);
}
