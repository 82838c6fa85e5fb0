// kestrix under a flood of D-Bus calls to its status item (any client of the session bus can send
// them): the switcher's panel still comes up while the flood goes on, memory comes back down once
// it is over, and SIGTERM ends the program in the middle of one.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/panel_map_watch.h"
#include "platform/desktop/x11/tests/status_bus_host.h"
#include "platform/desktop/x11/tests/x11_fixture.h"

using namespace platform;

namespace {

// Resident memory of a process in kB, from /proc.
long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class X11StatusBusFlood : public X11Fixture {};

TEST_F(X11StatusBusFlood, ThePanelComesUpDuringAFloodMemoryComesBackAndSigtermEndsItDuringOne) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  kx_test::PrivateBus bus;
  ASSERT_EQ(bus.start(x_), "");
  kx_test::TestWatcher watcher;
  ASSERT_TRUE(watcher.start());
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(x_.activateAndWait(a->windows[0]));
  ASSERT_TRUE(x_.activateAndWait(b->windows[0]));
  const auto settings = temp_.path() / "kestrix-settings";
  ASSERT_TRUE(kx_test::writeLaunchSettings(settings));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(k, nullptr);
  auto waitSome = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  ASSERT_TRUE(
      kx_test::XSession::waitFor([&] { return !watcher.registrations().empty(); }, waitSome, std::chrono::seconds(30)));
  const std::string reg = watcher.registrations().front();
  const std::string service = reg.substr(reg.find(' ') + 1);
  kx_test::HostConnection host;
  ASSERT_TRUE(host.layout(service, "/MenuBar"));  // answered: the program is settled
  const long before = residentKB(k->pid);

  // The flood is well under way when Super+Tab goes down; the panel must map before it ends.
  kx_test::PanelMapWatch watch(x_.display());
  {
    kx_test::BusFlood flood(service, 40000, 1024, 8);
    flood.start();
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return flood.answered() >= 2000 || flood.finished(); }, waitSome,
                                           std::chrono::seconds(120)));
    ASSERT_FALSE(flood.finished()) << "the flood could not be sent";
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    x_.sync();
    // Counted in calls the program answers, not in time: the panel is up before it has answered
    // a few thousand more (a second or two of this flood), not once the flood has dried up.
    const int pressedAt = flood.answered();
    bool mapped = false;
    ASSERT_TRUE(kx_test::XSession::waitFor(
        [&] { return (mapped = watch.panelMapped()) || flood.answered() > pressedAt + 5000 || flood.finished(); },
        [] {}, std::chrono::seconds(60)));
    EXPECT_TRUE(mapped) << "the panel was not up after " << flood.answered() - pressedAt
                        << " more calls of the flood had been answered";
    std::printf("flood: %.0f calls/s answered, %d failed, panel mapped %d calls after the press\n", flood.rate(),
                flood.failed(), flood.answered() - pressedAt);
    x_.tap(vk::Escape);
    x_.key(vk::Command, false);
    x_.sync();
    flood.stop();
    EXPECT_EQ(flood.failed(), 0);
  }
  // Every call of the flood has been served once a call sent after them all is answered (each
  // try waits for the bus's own time limit; a machine with no processor to spare needs several).
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return host.layout(service, "/MenuBar").has_value(); }, [] {},
                                         std::chrono::seconds(300)));
  const long after = residentKB(k->pid);
  std::printf("resident memory: %ld kB before the flood, %ld kB after it\n", before, after);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed blocks in quarantine and hands little back to the
  // system, so the resident size says nothing of the program's own: the plain build checks it.
  (void)after;
#else
  EXPECT_LE(after - before, 20 * 1024) << before << " kB before the flood, " << after << " kB after it";
#endif

  // SIGTERM in the middle of another flood ends the program before the flood does.
  kx_test::BusFlood flood(service, 40000, 1024, 8);
  flood.start();
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return flood.answered() >= 2000 || flood.finished(); }, waitSome,
                                         std::chrono::seconds(30)));
  ::kill(k->pid, SIGTERM);
  bool exited = false;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return (exited = x_.waitExit(*k, std::chrono::milliseconds(10))) || flood.finished(); }, [] {},
      std::chrono::seconds(120)));
  EXPECT_TRUE(exited) << "SIGTERM waited for the flood to end";
  flood.stop();
  if (!exited) {
    ASSERT_TRUE(x_.waitExit(*k, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0);
}

}  // namespace
