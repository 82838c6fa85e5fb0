// Which windows name a process of this host, and so may be force-terminated or grouped under it:
// only a pid that WM_CLIENT_MACHINE places on this host, of this user, that the X server confirms
// (X-Resource), while the application still has a window.
#include <signal.h>
#include <unistd.h>

#include "platform/desktop/x11/tests/x11_fixture.h"

using namespace platform;

namespace {

class X11Processes : public X11Fixture {};

TEST_F(X11Processes, APidWithoutAHostNamesNoProcessHere) {
  // The client's own pid, but no WM_CLIENT_MACHINE: nothing says the pid is from this host.
  auto* nameless = client("NoHost", {"--no-machine"});
  auto* local = client("Local");
  ASSERT_TRUE(nameless && local);
  open();
  EXPECT_FALSE(app(nameless->pid));
  RunningApplicationRef standIn;
  for (const auto& a : desktop_->workspace().runningApplications())
    if (a->localizedName() == "NoHost") standIn = a;
  ASSERT_TRUE(standIn) << "the window is still shown, under a stand-in";
  EXPECT_LT(standIn->processIdentifier(), 0);
  EXPECT_FALSE(standIn->forceTerminate());
  EXPECT_EQ(::kill(nameless->pid, 0), 0);
  // A polite close still reaches it: that needs no process.
  EXPECT_TRUE(standIn->terminate());
  auto line = x_.readLine(*nameless, std::chrono::seconds(5));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "close " + std::to_string(nameless->windows[0]));

  // The same client with its host named is a process here, and force-terminating kills it.
  auto l = app(local->pid);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->forceTerminate());
  EXPECT_TRUE(x_.waitExit(*local, std::chrono::seconds(5)));
}

TEST_F(X11Processes, APidTheClientDoesNotHaveIsNeverKilled) {
  // Another process of this user on this host, with no window at all.
  auto* bystander = x_.startProgram({"sleep", "30"});
  ASSERT_TRUE(bystander);
  // A client that names the bystander's pid as its own, with this host as its machine.
  auto* forger = client("Forger", {"--pid", std::to_string(bystander->pid)});
  ASSERT_TRUE(forger);
  open();
  // The server knows the window's client under another pid: the claim names no process here.
  EXPECT_FALSE(app(bystander->pid)) << "the window is listed under the pid it claims";
  RunningApplicationRef forged;
  for (const auto& a : desktop_->workspace().runningApplications())
    if (a->localizedName() == "Forger") forged = a;
  ASSERT_TRUE(forged) << "the window is still shown, under a stand-in";
  EXPECT_LT(forged->processIdentifier(), 0);
  EXPECT_FALSE(forged->forceTerminate());
  EXPECT_FALSE(x_.waitExit(*bystander, std::chrono::milliseconds(200))) << "the bystander was killed";
  EXPECT_EQ(::kill(forger->pid, 0), 0);
}

TEST_F(X11Processes, AForgedPidDoesNotJoinTheApplicationItNames) {
  auto* real = client("Real");
  // A window that claims the real one's pid (and host), as a hostile client can.
  auto* forger = client("Forger", {"--pid", std::to_string(real->pid)});
  ASSERT_TRUE(real && forger);
  open();
  auto r = app(real->pid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->localizedName(), "Real");
  std::vector<uint32_t> windows;
  for (const auto& w : desktop_->windowServer().windowList(kCGWindowListOptionAll))
    if (w.ownerPid == real->pid) windows.push_back(w.number);
  EXPECT_EQ(windows, std::vector<uint32_t>{real->windows[0]});
  // Two entries in the switcher's list, each its own.
  size_t listed = 0;
  for (const auto& a : desktop_->workspace().runningApplications())
    if (a->localizedName() == "Real" || a->localizedName() == "Forger") ++listed;
  EXPECT_EQ(listed, 2u);
  // Quitting the forged one asks only its own window to close; the real one hears nothing.
  RunningApplicationRef forged;
  for (const auto& a : desktop_->workspace().runningApplications())
    if (a->localizedName() == "Forger") forged = a;
  ASSERT_TRUE(forged);
  ASSERT_TRUE(forged->terminate());
  auto line = x_.readLine(*forger, std::chrono::seconds(5));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "close " + std::to_string(forger->windows[0]));
  EXPECT_FALSE(x_.readLine(*real, std::chrono::milliseconds(300))) << "the real application was asked to close";
  EXPECT_EQ(::kill(real->pid, 0), 0);
}

}  // namespace
