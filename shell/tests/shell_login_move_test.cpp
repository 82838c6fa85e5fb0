// Launch at login through the autostart folder, the move offer's decisions and its safe install,
// the freedesktop Trash, and the other-applications menu.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/trash.h"
#include "platform/desktop/web_page.h"
#include "platform/testing/scoped_environment.h"
#include "shell/cross_promo.h"
#include "shell/preferences/launch_at_login.h"
#include "shell/move_to_applications.h"
#include "shell/tests/shell_fixture.h"
#include "shell/tests/shell_test_files.h"

namespace fs = std::filesystem;

namespace {
using shell_test::put;
using shell_test::slurp;
size_t entryCount(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir, ec)) ++n;
  return n;
}
// What the shell makes of a quoted text: the outside truth for the quoting.
std::string throughShell(const std::string& quoted) {
  FILE* p = ::popen(("/bin/sh -c 'printf %s \"$0\"' " + quoted).c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}
}  // namespace

class ShellLoginTest : public ShellFixture {};

TEST_F(ShellLoginTest, AutostartOnTwiceMakesOneEntryAndAStalePathDoesNotCount) {
  kx_test::ScopedEnvironment env;
  env.set("XDG_CONFIG_HOME", (temp_.path() / "config").string().c_str());
  const std::string program = (temp_.path() / "my apps" / "kestrix 100%").string();
  int changes = 0;
  LaunchAtLoginController login([&] { ++changes; });
  const fs::path dir = LaunchAtLoginController::autostartDirectory();
  EXPECT_FALSE(login.willLaunchAtLogin(program));
  // An entry left by a copy that moved away.
  put(dir / "old-kestrix.desktop", "[Desktop Entry]\nType=Application\nName=Kestrix\nExec=/home/x/Downloads/kestrix\n");
  EXPECT_FALSE(login.willLaunchAtLogin(program));
  ASSERT_TRUE(login.setLaunchAtLogin(true, program));
  ASSERT_TRUE(login.setLaunchAtLogin(true, program));
  EXPECT_TRUE(login.willLaunchAtLogin(program));
  EXPECT_EQ(login.entriesFor(program).size(), 1u);
  EXPECT_EQ(entryCount(dir), 2u);  // ours and the stale one
  const std::string text = slurp(login.entryPath());
  EXPECT_NE(text.find("Exec=\"" + (temp_.path() / "my apps").string() + "/kestrix 100%%\""), std::string::npos) << text;
  // An entry the user wrote by hand for the same program counts; a hidden one does not.
  put(dir / "hand.desktop", "[Desktop Entry]\nType=Application\nHidden=true\nExec=" + execLineForProgram(program) + "\n");
  EXPECT_EQ(login.entriesFor(program).size(), 1u);
  ASSERT_TRUE(login.setLaunchAtLogin(false, program));
  EXPECT_FALSE(login.willLaunchAtLogin(program));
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

TEST(ShellLoginExec, QuotingRoundTrips) {
  for (const std::string path : {"/opt/k/kestrix", "/home/a b/kestrix", "/x/\"q\"/$HOME/`k`\\z", "/p/100%"}) {
    const auto back = programOfExecLine(execLineForProgram(path));
    ASSERT_TRUE(back) << path;
    EXPECT_EQ(*back, path);
  }
  EXPECT_FALSE(programOfExecLine("\"/unterminated"));
}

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
  EXPECT_EQ(shellQuoted("a'b"), "'a'\\''b'");
  const std::string relaunch = relaunchCommand(42, "/it's/kestrix");
  EXPECT_NE(relaunch.find("kill -0 42"), std::string::npos);
  EXPECT_NE(relaunch.find("exec '/it'\\''s/kestrix'"), std::string::npos) << relaunch;
}

TEST(ShellMove, InstallPutsAVerifiedCopyInPlaceAndTrashesTheOldOne) {
  kx_test::TempFolder temp("kx-shell-move");
  ASSERT_TRUE(temp.created());
  kx_test::ScopedEnvironment data;
  data.set("XDG_DATA_HOME", (temp.path() / "data").string().c_str());
  const fs::path bundle = temp.path() / "Downloads" / "kestrix-1.1";
  put(bundle / "kestrix", "new program");
  put(bundle / "share" / "notes.txt", "notes");
  const fs::path dest = temp.path() / "opt" / "kestrix";
  put(dest / "kestrix", "old program");
  const InstallResult r = installCopy(bundle, dest);
  ASSERT_TRUE(r.installed) << r.error;
  EXPECT_EQ(slurp(dest / "kestrix"), "new program");
  EXPECT_EQ(slurp(dest / "share" / "notes.txt"), "notes");
  ASSERT_TRUE(r.oldCopyInTrash);
  EXPECT_EQ(slurp(*r.oldCopyInTrash / "kestrix"), "old program");
  const fs::path info = platform::homeTrashDirectory() / "info" / (r.oldCopyInTrash->filename().string() + ".trashinfo");
  EXPECT_NE(slurp(info).find("[Trash Info]\nPath="), std::string::npos);
  EXPECT_EQ(entryCount(dest.parent_path()), 1u);  // no staging copy left
  // A fresh destination: the copy is renamed into place.
  const InstallResult second = installCopy(bundle, temp.path() / "opt2" / "kestrix");
  EXPECT_TRUE(second.installed) << second.error;
  EXPECT_FALSE(second.oldCopyInTrash);
  // A source that cannot be read leaves the installed copy alone.
  const InstallResult failed = installCopy(temp.path() / "missing", dest);
  EXPECT_FALSE(failed.installed);
  EXPECT_EQ(slurp(dest / "kestrix"), "new program");
}

TEST(ShellMove, PrivilegedScriptInstallsThroughARealShell) {
  kx_test::TempFolder temp("kx-shell-move-script");
  ASSERT_TRUE(temp.created());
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
  EXPECT_NE(std::system(("/bin/sh -c " + shellQuoted(privilegedInstallScript(temp.path() / "none", dest)) +
                         " 2>/dev/null").c_str()),
            0);
  EXPECT_EQ(slurp(dest / "kestrix"), "kept");
}

TEST(ShellTrash, NamesDoNotCollide) {
  kx_test::TempFolder temp("kx-shell-trash");
  ASSERT_TRUE(temp.created());
  kx_test::ScopedEnvironment data;
  data.set("XDG_DATA_HOME", (temp.path() / "data").string().c_str());
  put(temp.path() / "a" / "same name", "1");
  put(temp.path() / "b" / "same name", "2");
  const auto first = platform::moveItemToTrash(temp.path() / "a" / "same name");
  const auto second = platform::moveItemToTrash(temp.path() / "b" / "same name");
  ASSERT_TRUE(first.trashed && second.trashed) << first.error << second.error;
  EXPECT_NE(first.trashedPath, second.trashedPath);
  EXPECT_EQ(slurp(second.trashedPath), "2");
  const std::string info = slurp(platform::homeTrashDirectory() / "info" / (second.trashedPath.filename().string() + ".trashinfo"));
  EXPECT_NE(info.find("Path=" + (temp.path() / "b").string() + "/same%20name\n"), std::string::npos) << info;
  EXPECT_FALSE(platform::moveItemToTrash(temp.path() / "gone").trashed);
}

class ShellCrossPromoTest : public ShellFixture {};

TEST_F(ShellCrossPromoTest, OwnRowIsLeftOutAndSourcesAreEncoded) {
  ShellMenu menu;
  CrossPromo::addOtherAppsTo(menu);
  const std::string own = platform::AppIdentity::main().name;
  ASSERT_FALSE(own.empty());
  size_t rows = 0;
  for (const auto& item : menu.items()) {
    EXPECT_NE(item->title(), own);
    if (item->representedObject().find("ref_campaign=crossPromo") != std::string::npos) ++rows;
  }
  EXPECT_EQ(rows, CrossPromo::otherApps().size() - 1);
  EXPECT_EQ(menu.items().front()->title(), "TRY OTHER APPS");
  EXPECT_FALSE(menu.items().front()->isEnabled());
  auto free = menu.itemWithTitle("Quiet Hours (FREE)");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->representedObject(),
            "https://kestrix.invalid/quiet-hours?ref_campaign=crossPromo&ref_source=QuietHours");
  auto withQuery = menu.itemWithTitle("Snap Notes");
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->representedObject(),
            "https://kestrix.invalid/snap-notes?lang=en&ref_campaign=crossPromo&ref_source=SnapNotes");
  EXPECT_EQ(CrossPromo::campaignURL("https://a.invalid/x", "Ün & Co"),
            "https://a.invalid/x?ref_campaign=crossPromo&ref_source=%C3%9Cn%26Co");
  withQuery->blockAction()(*withQuery);
  EXPECT_EQ(desktop_->actions().back().text, withQuery->representedObject());
  EXPECT_FALSE(platform::openWebPage("file:///etc/passwd"));
}
