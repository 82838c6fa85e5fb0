// Launch at login through the autostart folder, the move offer's decisions and its safe install,
// the freedesktop Trash, and the other-applications menu.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/trash.h"
#include "platform/desktop/web_page.h"
#include "platform/testing/child_process.h"
#include "platform/testing/scoped_environment.h"
#include "shell/common/alert.h"
#include "shell/cross_promo.h"
#include "shell/preferences/launch_at_login.h"
#include "shell/move_to_applications.h"
#include "shell/tests/shell_fixture.h"
#include "shell/tests/shell_test_files.h"

namespace fs = std::filesystem;

namespace {
using shell_test::put;
using shell_test::slurp;
// Counts the entries directly inside a folder. The error-code overload leaves the iterator at its
// end when the folder cannot be opened, so a missing folder counts as 0 rather than throwing.
size_t entryCount(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir, ec)) ++n;
  return n;
}
// What the shell makes of a quoted text: the outside truth for the quoting.
std::string throughShell(const std::string& quoted) {
  // The quoted text is passed to sh -c as $0, and printf %s writes it back with no newline added.
  // The output is therefore exactly the word the shell built from the quoting. For example,
  // 'a'\''b' comes back as a'b.
  FILE* p = ::popen(("/bin/sh -c 'printf %s \"$0\"' " + quoted).c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}
}  // namespace

// A real run of the move offer in a process of its own, for the program file args[0]: every
// alert is written to args[2] and answered with args[1] ("move" or "decline"). A move ends the
// process with status 0 and starts the moved program; otherwise the role answers 3.
// args[3] is the home folder (the test program's own isolated home is set before main runs).
const kx_test::ChildRole offerMove("offer-move", [](const std::vector<std::string>& args) {
  // Every base folder is pointed under the given home before anything resolves a path, so the
  // offer, its destination and the Trash all land inside the test's temp folder.
  const fs::path home = args.at(3);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  // Starts from the process's own identity and replaces only the executable path, so the offer
  // judges the program file named in args[0] and not the test binary.
  platform::AppIdentity id = platform::AppIdentity::main();
  id.executablePath = args.at(0);
  platform::AppIdentity::setMain(id);
  // Each alert appends its message and informative text to the alerts file. Answer 0 is taken for
  // "move" and answer 1 for anything else.
  setAlertAnswerer([&](const Alert& a) {
    std::ofstream(args.at(2), std::ios::app) << a.messageText << "\n" << a.informativeText << "\n";
    return AlertAnswer{args.at(1) == "move" ? 0 : 1, false};
  });
  OfferMoveToApplicationsFolder();
  // Reached only when no move ended the process, which lets the parent tell a decline (3) apart
  // from a completed move (0).
  return 3;
});

// Runs on the manual executor, so the autostart folder watcher's notifications arrive only when
// the test drains the queue.
class ShellLoginTest : public ShellFixture {};

// The program path holds a space and a percent sign, so the Exec line needs both quoting and
// percent escaping.
TEST_F(ShellLoginTest, AutostartOnTwiceMakesOneEntryAndAStalePathDoesNotCount) {
  kx_test::ScopedEnvironment env;
  env.set("XDG_CONFIG_HOME", (temp_.path() / "config").string().c_str());
  const std::string program = (temp_.path() / "my apps" / "kestrix 100%").string();
  int changes = 0;
  // The callback counts every change the controller reports; the count is checked only after the
  // outside write near the end.
  LaunchAtLoginController login([&] { ++changes; });
  const fs::path dir = LaunchAtLoginController::autostartDirectory();
  EXPECT_FALSE(login.willLaunchAtLogin(program));
  // An entry left by a copy that moved away.
  put(dir / "old-kestrix.desktop", "[Desktop Entry]\nType=Application\nName=Kestrix\nExec=/home/x/Downloads/kestrix\n");
  // The stale entry runs another path, so it must not count for this program.
  EXPECT_FALSE(login.willLaunchAtLogin(program));
  ASSERT_TRUE(login.setLaunchAtLogin(true, program));
  // Turning it on a second time must reuse the existing entry rather than add one, as the single
  // match on the next lines shows.
  ASSERT_TRUE(login.setLaunchAtLogin(true, program));
  EXPECT_TRUE(login.willLaunchAtLogin(program));
  EXPECT_EQ(login.entriesFor(program).size(), 1u);
  EXPECT_EQ(entryCount(dir), 2u);  // ours and the stale one
  const std::string text = slurp(login.entryPath());
  // The desktop entry format writes a literal percent as %%, and the path sits in double quotes
  // because of the space.
  EXPECT_NE(text.find("Exec=\"" + (temp_.path() / "my apps").string() + "/kestrix 100%%\""), std::string::npos) << text;
  // An entry the user wrote by hand for the same program counts; a hidden one does not.
  put(dir / "hand.desktop",
      "[Desktop Entry]\nType=Application\nHidden=true\nExec=" + execLineForProgram(program) + "\n");
  // The hand-written entry names the same program, but Hidden=true disables it, so it is not
  // counted.
  EXPECT_EQ(login.entriesFor(program).size(), 1u);
  ASSERT_TRUE(login.setLaunchAtLogin(false, program));
  EXPECT_FALSE(login.willLaunchAtLogin(program));
  // Turning off removes only the controller's own entry and leaves entries for other paths alone.
  EXPECT_TRUE(fs::exists(dir / "old-kestrix.desktop"));  // not ours to remove
  EXPECT_TRUE(login.setLaunchAtLogin(false, program));   // off when off changes nothing
  // Changes made from outside reach the watcher on the run loop.
  executor_.runUntilIdle();
  changes = 0;
  put(dir / "other.desktop", "[Desktop Entry]\nType=Application\nExec=" + execLineForProgram(program) + "\n");
  executor_.runUntilIdle();
  EXPECT_GT(changes, 0);
  EXPECT_TRUE(login.willLaunchAtLogin(program));
}

// Checks that any path byte below 0x20 is turned into an escape before it is written into the
// entry file.
TEST_F(ShellLoginTest, ControlCharactersInTheProgramPathAreEscapedNeverWrittenRaw) {
  kx_test::ScopedEnvironment env;
  env.set("XDG_CONFIG_HOME", (temp_.path() / "config").string().c_str());
  LaunchAtLoginController login;
  // A carriage return at the end: a reader that ends lines at it would start ".../kestrix".
  for (const std::string name : {"kestrix\r", "kes\rtrix", "tab\there", "line\nbreak"}) {
    const std::string program = (temp_.path() / "apps" / name).string();
    ASSERT_TRUE(login.setLaunchAtLogin(true, program)) << name;
    const std::string text = slurp(login.entryPath());
    // Newline may appear only as a line separator. UTF-8 bytes pass because the check reads each
    // byte as unsigned.
    for (char c : text)
      EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "raw control character " << int(c) << " in\n"
                                                                      << text;
    EXPECT_TRUE(login.willLaunchAtLogin(program)) << text;
    // The same path without the control character must not match. For example, an entry for
    // "kestrix\r" must not read back as ".../kestrix".
    EXPECT_FALSE(login.willLaunchAtLogin((temp_.path() / "apps" / "kestrix").string())) << text;
    // Turned off again so that each name starts with no entry present.
    ASSERT_TRUE(login.setLaunchAtLogin(false, program));
  }
  // A control character without an escape cannot be written: no entry at all.
  EXPECT_FALSE(login.setLaunchAtLogin(true, (temp_.path() / "apps" / "bell\a").string()));
  // A refused write must leave no file behind, not even a partial one.
  EXPECT_FALSE(fs::exists(login.entryPath()));
}

// Each path must read back unchanged after being written as an Exec line. The paths cover spaces,
// double quotes, $, backticks, backslash, percent, CR, tab and newline.
TEST(ShellLoginExec, QuotingRoundTrips) {
  for (const std::string path :
       {"/opt/k/kestrix", "/home/a b/kestrix", "/x/\"q\"/$HOME/`k`\\z", "/p/100%", "/c/r\r", "/c/\tt\n"}) {
    const auto back = programOfExecLine(execLineForProgram(path));
    ASSERT_TRUE(back) << path;
    EXPECT_EQ(*back, path);
  }
  // A double quote that never closes cannot be read back as a program.
  EXPECT_FALSE(programOfExecLine("\"/unterminated"));
}

// Each row gives the program location and the suppressed flag, with the expected offer and whether
// the move comes from Downloads.
TEST(ShellMove, DecisionTable) {
  const fs::path home = "/home/u";
  MoveSituation base;
  base.destination = home / ".local/opt/kestrix";
  base.downloadFolders = {home / "Downloads"};
  base.temporaryFolders = {"/tmp"};
  struct Case {
    const char* bundle;
    bool suppressed;
    bool offer;
    bool fromDownloads;
  };
  const Case cases[] = {
      {"/home/u/Downloads/kestrix-1.0", false, true, true},
      {"/home/u/Downloads/kestrix-1.0", true, false, false},
      {"/tmp/kestrix", false, true, false},
      {"/home/u/Downloads2/kestrix", false, false, false},  // no separator: not the downloads folder
      {"/home/u/.local/opt/kestrix", false, false, false},
      {"/home/u/.local/opt/kestrix/bin", false, false, false},
      {"/home/u/.local/opt/kestrix-old", false, false, false},
      {"/usr/lib/kestrix", false, false, false},
      {"/opt/kestrix", false, false, false},
      {"/tmpfoo/kestrix", false, false, false},
      {"/home/u/src/build/shell", false, false, false},
  };
  // Each row starts from a fresh copy of base, so only the bundle and suppressed fields change
  // between rows.
  for (const auto& c : cases) {
    MoveSituation s = base;
    s.bundle = c.bundle;
    s.suppressed = c.suppressed;
    const MoveDecision d = decideMove(s);
    EXPECT_EQ(d.offer, c.offer) << c.bundle << " " << d.reason;
    EXPECT_EQ(d.fromDownloads, c.fromDownloads) << c.bundle;
  }
}

TEST(ShellMove, QuotingSurvivesTheShell) {
  for (const std::string text : {"/home/u/.local/opt/kestrix", "/it's here/k", "/a b/'$(touch x)'`y`", "'"}) {
    EXPECT_EQ(throughShell(shellQuoted(text)), text);
  }
  // A single quote ends the quoted run, is written escaped as \', and a new run opens. So a'b
  // becomes 'a', then \', then 'b'.
  EXPECT_EQ(shellQuoted("a'b"), "'a'\\''b'");
  // The relaunch script checks with kill -0 whether process 42 still exists, then execs the quoted
  // program path.
  const std::string relaunch = relaunchCommand(42, "/it's/kestrix");
  EXPECT_NE(relaunch.find("kill -0 42"), std::string::npos);
  EXPECT_NE(relaunch.find("exec '/it'\\''s/kestrix'"), std::string::npos) << relaunch;
}

TEST(ShellMove, InstallPutsAVerifiedCopyInPlaceAndTrashesTheOldOne) {
  kx_test::TempFolder temp("kx-shell-move");
  ASSERT_TRUE(temp.created());
  // Redirects the data home so the home Trash is created inside the temp folder.
  kx_test::ScopedEnvironment data;
  data.set("XDG_DATA_HOME", (temp.path() / "data").string().c_str());
  const fs::path bundle = temp.path() / "Downloads" / "kestrix-1.1";
  put(bundle / "kestrix", "new program");
  put(bundle / "share" / "notes.txt", "notes");
  const fs::path dest = temp.path() / "opt" / "kestrix";
  put(dest / "kestrix", "old program");
  const auto r = installCopy(bundle, dest);
  ASSERT_TRUE(r.ok()) << r.errorMessage();
  EXPECT_EQ(slurp(dest / "kestrix"), "new program");
  EXPECT_EQ(slurp(dest / "share" / "notes.txt"), "notes");
  // Because an old copy already sat at the destination, it must be moved to the Trash with its
  // contents intact.
  ASSERT_TRUE(r->oldCopyInTrash);
  EXPECT_EQ(slurp(*r->oldCopyInTrash / "kestrix"), "old program");
  // A freedesktop Trash entry records its original location in info/<trashed name>.trashinfo.
  const fs::path info =
      platform::homeTrashDirectory() / "info" / (r->oldCopyInTrash->filename().string() + ".trashinfo");
  EXPECT_NE(slurp(info).find("[Trash Info]\nPath="), std::string::npos);
  // The destination's parent must hold only the installed kestrix folder afterwards.
  EXPECT_EQ(entryCount(dest.parent_path()), 1u);  // no staging copy left
  // A fresh destination: the copy is renamed into place.
  const auto second = installCopy(bundle, temp.path() / "opt2" / "kestrix");
  ASSERT_TRUE(second.ok()) << second.errorMessage();
  EXPECT_FALSE(second->oldCopyInTrash);
  // A source that cannot be read leaves the installed copy alone, and says which copy failed.
  const auto failed = installCopy(temp.path() / "missing", dest);
  EXPECT_TRUE(failed.failedWith(platform::kFileErrorDomain, ENOENT)) << failed.errorMessage();
  EXPECT_NE(failed.errorMessage().find("could not be made or differs from " + (temp.path() / "missing").string()),
            std::string::npos)
      << failed.errorMessage();
  // After the failure, the copy installed earlier in this test is still in place.
  EXPECT_EQ(slurp(dest / "kestrix"), "new program");
}

TEST(ShellMove, PrivilegedScriptInstallsThroughARealShell) {
  kx_test::TempFolder temp("kx-shell-move-script");
  ASSERT_TRUE(temp.created());
  // Both the source and destination folder names carry shell metacharacters (an apostrophe, a $
  // and spaces), so the script's quoting is exercised on every path.
  const fs::path bundle = temp.path() / "it's a $download" / "kestrix";
  put(bundle / "kestrix", "new");
  const fs::path dest = temp.path() / "o p t" / "kestrix";
  put(dest / "kestrix", "old");
  const std::string script = privilegedInstallScript(bundle, dest);
  // What pkexec would run as root, run here as the user on folders the user owns.
  ASSERT_EQ(std::system(("/bin/sh -c " + shellQuoted(script)).c_str()), 0) << script;
  EXPECT_EQ(slurp(dest / "kestrix"), "new");
  EXPECT_EQ(entryCount(dest.parent_path()), 1u);
  EXPECT_EQ(slurp(bundle / "kestrix"), "new");  // the source stays for the caller to trash
  // A source that is not there fails before the installed copy is touched.
  put(dest / "kestrix", "kept");
  EXPECT_NE(
      std::system(
          ("/bin/sh -c " + shellQuoted(privilegedInstallScript(temp.path() / "none", dest)) + " 2>/dev/null").c_str()),
      0);
  EXPECT_EQ(slurp(dest / "kestrix"), "kept");
}

// Two items with the same name, trashed one after the other, must get distinct names in the Trash.
TEST(ShellTrash, NamesDoNotCollide) {
  kx_test::TempFolder temp("kx-shell-trash");
  ASSERT_TRUE(temp.created());
  kx_test::ScopedEnvironment data;
  data.set("XDG_DATA_HOME", (temp.path() / "data").string().c_str());
  put(temp.path() / "a" / "same name", "1");
  put(temp.path() / "b" / "same name", "2");
  const auto first = platform::moveItemToTrash(temp.path() / "a" / "same name");
  const auto second = platform::moveItemToTrash(temp.path() / "b" / "same name");
  ASSERT_TRUE(first && second) << first.errorMessage() << second.errorMessage();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(slurp(*second), "2");
  const std::string info =
      slurp(platform::homeTrashDirectory() / "info" / (second->filename().string() + ".trashinfo"));
  // The Path in the trash info is percent-encoded, so the space in "same name" is written as %20.
  EXPECT_NE(info.find("Path=" + (temp.path() / "b").string() + "/same%20name\n"), std::string::npos) << info;
  const auto gone = platform::moveItemToTrash(temp.path() / "gone");
  EXPECT_TRUE(gone.failedWith(platform::kFileErrorDomain, ENOENT));
  // A missing item fails with ENOENT and a message naming the path.
  EXPECT_EQ(gone.errorMessage(), "no such item: " + (temp.path() / "gone").string());
}

class ShellCrossPromoTest : public ShellFixture {};

TEST_F(ShellCrossPromoTest, OwnRowIsLeftOutAndSourcesAreEncoded) {
  ShellMenu menu;
  CrossPromo::addOtherAppsTo(menu);
  const std::string own = platform::AppIdentity::main().name;
  ASSERT_FALSE(own.empty());
  size_t rows = 0;
  for (const auto& item : menu.items()) {
    // No row may carry the running program's own name.
    EXPECT_NE(item->title(), own);
    if (item->representedObject().find("ref_campaign=crossPromo") != std::string::npos) ++rows;
  }
  // One fewer than the list, because the program's own row is left out.
  EXPECT_EQ(rows, CrossPromo::otherApps().size() - 1);
  EXPECT_EQ(menu.items().front()->title(), "TRY OTHER APPS");
  EXPECT_FALSE(menu.items().front()->isEnabled());
  auto free = menu.itemWithTitle("Quiet Hours (FREE)");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->representedObject(),
            "https://kestrix.invalid/quiet-hours?ref_campaign=crossPromo&ref_source=QuietHours");
  // When the link already has a query, the campaign parameters are appended after it with &.
  auto withQuery = menu.itemWithTitle("Snap Notes");
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->representedObject(),
            "https://kestrix.invalid/snap-notes?lang=en&ref_campaign=crossPromo&ref_source=SnapNotes");
  // In the expected source, the non-ASCII letter is percent-encoded as UTF-8, the spaces are
  // dropped and & becomes %26.
  EXPECT_EQ(CrossPromo::campaignURL("https://a.invalid/x", "Ün & Co"),
            "https://a.invalid/x?ref_campaign=crossPromo&ref_source=%C3%9Cn%26Co");
  // Running the item's action must open its link, which the simulated desktop records as its last
  // action.
  withQuery->blockAction()(*withQuery);
  EXPECT_EQ(desktop_->actionLog().actions().back().text, withQuery->representedObject());
  // A file: link is refused.
  EXPECT_FALSE(platform::openWebPage("file:///etc/passwd"));
}

// The move offer run for real: a child process offers, answers, moves, trashes and relaunches.
// The program is a small script that writes where it was started from, so the relaunch is seen.
class ShellMoveRun : public ::testing::Test {
 protected:
  // XDG_DOWNLOAD_DIR is cleared and TMPDIR is fixed, so only the folders a test sets count as
  // download or temporary folders.
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    home_ = temp_.path() / "home";
    fs::create_directories(home_);
    env_.set("XDG_DOWNLOAD_DIR", nullptr);
    env_.set("TMPDIR", "/tmp");
  }

  // The script writes the path it was started as ($0) into the marker file.
  void putProgram(const fs::path& path) {
    // Written aside and renamed, so the marker appears whole.
    put(path, "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker().string() + ".part' && mv '" + marker().string() +
                  ".part' '" + marker().string() + "'\n");
    // Owner read/write/execute with group read/execute, so the relaunch can exec the script.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  fs::path marker() const { return temp_.path() / "started-from"; }
  fs::path alerts() const { return temp_.path() / "alerts"; }
  fs::path destination() const { return home_ / ".local" / "opt" / "kestrix"; }
  fs::path trashFiles() const { return home_ / ".local" / "share" / "Trash" / "files"; }

  // The arguments follow the order the offer-move role reads them in. The result is the child's
  // exit status, or -1 when it could not be spawned.
  int offer(const fs::path& program, const char* answer) {
    const pid_t child =
        kx_test::spawnChild("offer-move", {program.string(), answer, alerts().string(), home_.string()});
    return child > 0 ? kx_test::waitChild(child, std::chrono::seconds(120)) : -1;
  }
  // The relaunched program writes the marker once this process's child has gone.
  std::string startedFrom() {
    // Polls every 20 ms for up to 6000 rounds, that is 120 seconds, because the relaunch starts
    // only after the child exits.
    for (int i = 0; i < 6000 && !fs::exists(marker()); ++i) ::usleep(20000);
    return slurp(marker());
  }
  std::vector<std::string> trashed() {
    std::vector<std::string> names;
    std::error_code ec;
    // A Trash that was never created leaves the error code set and the list empty.
    for (const auto& e : fs::directory_iterator(trashFiles(), ec)) names.push_back(e.path().filename().string());
    return names;
  }

  kx_test::TempFolder temp_{"kx-shell-move-run"};
  fs::path home_;
  kx_test::ScopedEnvironment env_;
};

// A trailing slash on TMPDIR must still identify the temporary folder, and that folder itself must
// not be moved as the program's own folder.
TEST_F(ShellMoveRun, FromATemporaryFolderNamedWithATrailingSlashOnlyTheProgramMoves) {
  const fs::path tmpdir = temp_.path() / "tmpdir";
  env_.set("TMPDIR", (tmpdir.string() + "/").c_str());
  putProgram(tmpdir / "kestrix");
  put(tmpdir / "unrelated.txt", "not the program's");
  put(tmpdir / "other" / "tool", "someone else's");
  ASSERT_EQ(offer(tmpdir / "kestrix", "move"), 0) << slurp(alerts());
  EXPECT_EQ(startedFrom(), destination().string());
  EXPECT_TRUE(fs::is_regular_file(destination()));
  EXPECT_FALSE(fs::exists(tmpdir / "kestrix"));
  EXPECT_EQ(slurp(tmpdir / "unrelated.txt"), "not the program's");
  EXPECT_EQ(slurp(tmpdir / "other" / "tool"), "someone else's");
  EXPECT_EQ(trashed(), std::vector<std::string>{"kestrix"});
}

TEST_F(ShellMoveRun, FromAFolderSharedWithOtherFilesOnlyTheProgramMoves) {
  const fs::path shared = home_ / "Downloads" / "shared";
  putProgram(shared / "kestrix");
  put(shared / "notes.txt", "notes");
  ASSERT_EQ(offer(shared / "kestrix", "move"), 0) << slurp(alerts());
  EXPECT_EQ(startedFrom(), destination().string());
  EXPECT_EQ(slurp(shared / "notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(shared / "kestrix"));
  EXPECT_EQ(trashed(), std::vector<std::string>{"kestrix"});
}

// The folder is named for the program and holds only its files, so the whole folder moves and the
// relaunch runs destination/kestrix.
TEST_F(ShellMoveRun, TheProgramsOwnInstallFolderMovesWhole) {
  const fs::path own = home_ / "Downloads" / "kestrix-1.2";
  putProgram(own / "kestrix");
  put(own / "README.md", "read me");
  put(own / "share" / "kestrix" / "data", "data");
  ASSERT_EQ(offer(own / "kestrix", "move"), 0) << slurp(alerts());
  EXPECT_EQ(startedFrom(), (destination() / "kestrix").string());
  EXPECT_EQ(slurp(destination() / "README.md"), "read me");
  EXPECT_EQ(slurp(destination() / "share" / "kestrix" / "data"), "data");
  EXPECT_FALSE(fs::exists(own));
  // Only the program's folder goes to the Trash; its Downloads parent stays.
  EXPECT_TRUE(fs::is_directory(home_ / "Downloads"));
  EXPECT_EQ(trashed(), std::vector<std::string>{"kestrix-1.2"});
}

TEST_F(ShellMoveRun, TheDownloadFolderTheDesktopNamesCounts) {
  // The download folder is named only in user-dirs.dirs, relative to $HOME, and the name is not
  // ASCII.
  put(home_ / ".config" / "user-dirs.dirs",
      "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n");
  const fs::path program = home_ / "T\u00e9l\u00e9chargements" / "kestrix";
  putProgram(program);
  // Declining leaves the program where it is, and the child answers 3.
  EXPECT_EQ(offer(program, "decline"), 3);
  const std::string shown = slurp(alerts());
  EXPECT_NE(shown.find("Move to Applications folder?"), std::string::npos) << shown;
  EXPECT_NE(shown.find("This will keep your Downloads folder uncluttered."), std::string::npos) << shown;
  EXPECT_TRUE(fs::exists(program));
}

// When the destination needs authorization, the offer stands only while pkexec is available.
TEST(ShellMove, NoOfferWhenTheDestinationNeedsPkexecAndItIsMissing) {
  MoveSituation s;
  s.program = s.bundle = "/home/u/Downloads/kestrix";
  s.destination = "/home/u/.local/opt/kestrix";
  s.downloadFolders = {"/home/u/Downloads"};
  s.destinationNeedsAuthorization = true;
  s.authorizationAvailable = true;
  EXPECT_TRUE(decideMove(s).offer);
  EXPECT_TRUE(decideMove(s).needsAuthorization);
  s.authorizationAvailable = false;
  const MoveDecision d = decideMove(s);
  EXPECT_FALSE(d.offer);
  EXPECT_NE(d.reason.find("pkexec"), std::string::npos) << d.reason;
  // A downloads or temporary folder itself is never what moves.
  s.authorizationAvailable = true;
  // Here the bundle is the download folder itself, so nothing is offered.
  s.bundle = "/home/u/Downloads";
  EXPECT_FALSE(decideMove(s).offer);
  s.temporaryFolders = {"/tmp/t"};
  s.bundle = "/tmp/t";
  EXPECT_FALSE(decideMove(s).offer);
}

TEST(ShellMove, InstallFoldersAreRecognisedByWhatTheyHold) {
  kx_test::TempFolder temp("kx-shell-install-folder");
  ASSERT_TRUE(temp.created());
  struct Case {
    const char* folder;
    std::vector<const char*> files;
    bool own;
  } cases[] = {
      {"kestrix", {"kestrix"}, true},
      {"Kestrix-1.2", {"kestrix", "README.md", "LICENSE", "share/kestrix/x", "doc/a"}, true},
      {"kestrix-1.2", {"kestrix", "holiday.jpg"}, false},  // someone's file beside it
      {"shared", {"kestrix"}, false},                      // not named for the program
      {"kestrix-x", {"README"}, false},                    // without the program
  };
  for (const auto& c : cases) {
    const fs::path folder = temp.path() / c.folder;
    for (const char* f : c.files) put(folder / f, "x");
    // A folder counts as the program's own only if it holds the program, is named for it, and
    // holds nothing foreign beside it.
    EXPECT_EQ(isProgramInstallFolder(folder, folder / "kestrix"), c.own) << c.folder;
    fs::remove_all(folder);
  }
  // A trailing slash does not change the canonical form.
  EXPECT_EQ(canonicalForm(temp.path().string() + "/"), canonicalForm(temp.path()));
  // The .. is resolved even though the final component does not exist, and that missing tail is
  // kept.
  EXPECT_EQ(canonicalForm(temp.path() / "a" / ".." / "missing/"), canonicalForm(temp.path()) / "missing");
}
