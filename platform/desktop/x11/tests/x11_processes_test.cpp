// Which windows name a process of this host, and so may be force-terminated: only a pid that
// WM_CLIENT_MACHINE places on this host, of this user, that the X server does not contradict,
// while the application still has a window.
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
  for (const auto& a : desktop_->runningApplications())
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
  auto claimed = app(bystander->pid);
  ASSERT_TRUE(claimed) << "the window is listed under the pid it claims";
  EXPECT_EQ(claimed->localizedName(), "Forger");
  EXPECT_FALSE(claimed->forceTerminate());
  EXPECT_FALSE(x_.waitExit(*bystander, std::chrono::milliseconds(200))) << "the bystander was killed";
  EXPECT_EQ(::kill(forger->pid, 0), 0);
}

}  // namespace
