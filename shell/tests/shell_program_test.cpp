// The kestrix program, run as a person runs it: the built-in switch, its transcript and panel
// picture, and clear errors with a non-zero exit for bad files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop/image.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {
struct ProgramRun {
  int status;
  std::string output;
};

class ShellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    dir_ = temp_.path();
  }

  ProgramRun run(const std::string& args) {
    const std::string cmd = "XDG_CONFIG_HOME='" + dir_.string() + "/config' XDG_CACHE_HOME='" + dir_.string() +
                            "/cache' '" KESTRIX_BINARY "' --settings '" + (dir_ / "settings").string() + "' " + args +
                            " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ProgramRun r{-1, ""};
    if (!pipe) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  kx_test::TempFolder temp_{"kx-shell-program"};
  fs::path dir_;
};
}  // namespace

TEST_F(ShellProgramTest, BuiltInSwitchPrintsItsTranscriptAndWritesThePanel) {
  const std::string png = (dir_ / "out" / "panel.png").string();
  const std::string screen = (dir_ / "screen.png").string();
  const ProgramRun r = run("--png '" + png + "' --screen-png '" + screen + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"launch: switcher created, key-event tap on the main run loop", "front: Editor",
                           "step 2: Tab", "panel: [0] Editor  [1] Mail  [2] Browser  [3] Terminal  [4] Files",
                           "selected: [1] Mail", "selected: [2] Browser", "hide Browser (pid 103)",
                           "panel: [0] Editor  [1] Mail  [2] Terminal  [3] Files", "panel closed",
                           "activate Mail (pid 102) options 3", "bring to front Mail (pid 102) options 0"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  auto read = platform::Image::fromPNGFile(png);
  ASSERT_TRUE(read.ok()) << read.errorMessage();
  const platform::Image img = *read;
  EXPECT_EQ(img.pixelWidth(), 500);  // four 100-point cells with 20-point margins
  EXPECT_EQ(img.pixelHeight(), 140);
  auto readWhole = platform::Image::fromPNGFile(screen);
  ASSERT_TRUE(readWhole.ok()) << readWhole.errorMessage();
  const platform::Image whole = *readWhole;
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
  const std::string scenario = write("scen.json", R"({"settings": {"ShowAppsIndex": 0},
    "steps": [{"hold": ["Command", "Shift"]}, {"key": "Tab"}, {"release": ["Command", "Shift"]}]})");
  const ProgramRun r = run("--desktop '" + desktop + "' --scenario '" + scenario + "' --png '" + (dir_ / "p.png").string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("selected: [2] Three"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("front: Three"), std::string::npos) << r.output;
}

struct BadFileCase {
  const char* what;
  const char* option;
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
      {"scenario unknown key name", "--scenario", R"({"steps": [{"key": "Banana"}]})", "steps[0].key: unknown key \"Banana\""},
      {"scenario unknown step", "--scenario", R"({"steps": [{"jump": 1}]})", "steps[0]: unknown step \"jump\""},
      {"scenario unknown modifier", "--scenario", R"({"steps": [{"hold": "Hyper"}]})", "unknown modifier \"Hyper\""},
      {"scenario bad colour setting", "--scenario", R"({"settings": {"WindowColor": 3}, "steps": []})",
       "settings.WindowColor: a colour is written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.content ? write("bad.json", c.content) : (dir_ / "absent.json").string();
    const ProgramRun r = run(std::string(c.option) + " '" + path + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("kestrix: " + path + ": "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.problem), std::string::npos) << r.output;
  }
  const ProgramRun folder = run("--desktop '" + dir_.string() + "'");
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.output.find("is a folder"), std::string::npos);
  const ProgramRun unknown = run("--frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown argument \"--frobnicate\""), std::string::npos);
}

TEST_F(ShellProgramTest, TheExampleFilesInTheDocsRun) {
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
