// kestrix's about panel and update check chosen again and again through the status item's D-Bus
// menu, as a tray host sends clicks (and any client of the session bus may): the server holds one
// about panel and one update alert however many clicks came, the one up brought to the front; the
// update feed gets one request while a check runs or its alert waits for its answer.
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <thread>

#include "platform/desktop/x11/tests/status_bus_host.h"
#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/testing/repetitions.h"

using namespace platform;

namespace {

void waitSome() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

class X11RepeatedClicks : public X11Fixture {
 protected:
  // Starts kestrix on a private session bus with a watcher of ours, and reads its menu.
  void startKestrix(const std::function<void(platform::Settings&)>& more = {}) {
    KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
    ASSERT_EQ(bus_.start(x_), "");
    ASSERT_TRUE(watcher_.start());
    host_.emplace();  // on the private bus, now in the environment
    const auto settings = temp_.path() / "kestrix-settings";
    ASSERT_TRUE(kx_test::writeLaunchSettings(settings, more));
    k_ = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
    ASSERT_NE(k_, nullptr);
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !watcher_.registrations().empty(); }, waitSome,
                                           std::chrono::seconds(30)));
    const std::string reg = watcher_.registrations().front();
    service_ = reg.substr(reg.find(' ') + 1);
    menuPath_ = host_->objectProperty(service_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
    const auto layout = host_->layout(service_, menuPath_);
    ASSERT_TRUE(layout);
    menu_ = layout->second;
  }
  void TearDown() override {
    if (k_ && k_->status == -1) {
      ::kill(k_->pid, SIGTERM);
      EXPECT_TRUE(x_.waitExit(*k_, std::chrono::seconds(20)));
      EXPECT_TRUE(WIFEXITED(k_->status) && WEXITSTATUS(k_->status) == 0) << x_.readRest(*k_);
    }
    X11Fixture::TearDown();
  }
  int idOf(const std::string& label) {
    const auto* entry = menu_.withLabel(label);
    EXPECT_NE(entry, nullptr) << label;
    return entry ? entry->id : 0;
  }
  // `times` clicks on the entry, each a call the program answers (it queues the entry's action).
  void click(const std::string& label, int times = 1) {
    const int id = idOf(label);
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(host_->event(service_, menuPath_, id, "clicked"), "") << "click " << i;
      // The program notes each window it brings to the front on its output: read as it goes.
      if (i % 64 == 63) drainOutput();
    }
  }
  // Once this returns, every action clicked before has run (or waits for an answer in an alert it
  // opened): a switch clicked after them, whose action runs after theirs on the program's main
  // queue, shows its new state in the menu.
  void settle() {
    auto hiddenState = [&] {
      const auto layout = host_->layout(service_, menuPath_);
      const auto* entry = layout ? layout->second.withLabel("Set 'Show Hidden Apps'") : nullptr;
      return entry && entry->props.count("toggle-state") ? entry->props.at("toggle-state") : std::string();
    };
    const std::string before = hiddenState();
    click("Set 'Show Hidden Apps'");
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return hiddenState() != before; }, waitSome, std::chrono::seconds(60)))
        << "the switch clicked after the others never ran";
    drainOutput();
  }
  // Reads what the program wrote so far, so a long flood never fills its output pipe.
  void drainOutput() {
    while (x_.readLine(*k_, std::chrono::milliseconds(1))) {}
  }
  // Kestrix's dialog windows as the server holds them now, mapped or not (the window manager's
  // list may lag behind).
  std::vector<xcb_window_t> dialogs() {
    std::vector<xcb_window_t> found;
    std::vector<xcb_window_t> pending{x_.root()};
    while (!pending.empty()) {
      const xcb_window_t w = pending.back();
      pending.pop_back();
      if (kx_test::wordProperty(x_, w, "_NET_WM_PID") == std::vector<uint32_t>{uint32_t(k_->pid)} &&
          kx_test::wordProperty(x_, w, "_NET_WM_WINDOW_TYPE") ==
              std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_DIALOG")})
        found.push_back(w);
      auto* tree = xcb_query_tree_reply(x_.connection(), xcb_query_tree(x_.connection(), w), nullptr);
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree);
      pending.insert(pending.end(), children, children + xcb_query_tree_children_length(tree));
      std::free(tree);
    }
    return found;
  }
  // The one dialog up, once the window manager shows it; 0 when there is none or more than one.
  xcb_window_t oneShownDialog() {
    xcb_window_t shown = 0;
    kx_test::XSession::waitFor(
        [&] {
          const auto all = dialogs();
          shown = all.size() == 1 ? all[0] : 0;
          return shown && x_.wmState(shown) == 1;
        },
        waitSome, std::chrono::seconds(30));
    return shown;
  }
  // Answers the dialog with Return, as the person at the screen would, and waits until it is gone.
  void answer(xcb_window_t dialog) {
    if (x_.activeWindow() != dialog) {
      ASSERT_TRUE(x_.activateAndWait(dialog));
    }
    x_.tap(vk::Return);
    x_.sync();
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !x_.windowExists(dialog); }, waitSome))
        << "the answered dialog stayed";
  }
  // Another program's window comes to the front, over kestrix's.
  void coverWithAnotherWindow() {
    if (!other_) other_ = client("Other");
    ASSERT_NE(other_, nullptr);
    ASSERT_TRUE(x_.activateAndWait(other_->windows[0]));
  }

  kx_test::PrivateBus bus_;
  kx_test::TestWatcher watcher_;
  std::optional<kx_test::HostConnection> host_;
  kx_test::XSession::Client* k_ = nullptr;
  kx_test::XSession::Client* other_ = nullptr;
  std::string service_, menuPath_;
  kx_test::MenuNode menu_;
};

// About clicked while the about panel is up brings that panel to the front: three clicks, or
// thousands, leave one on the server. Once answered, the next click shows it again.
TEST_F(X11RepeatedClicks, AboutClickedAgainBringsTheOnePanelToTheFront) {
  ASSERT_NO_FATAL_FAILURE(startKestrix());
  click("About Kestrix");
  const xcb_window_t about = oneShownDialog();
  ASSERT_NE(about, 0u) << dialogs().size() << " dialogs";
  EXPECT_EQ(kx_test::stringProperty(x_, about, "_NET_WM_NAME"), "Kestrix");
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(coverWithAnotherWindow());
    click("About Kestrix");
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(dialogs(), std::vector<xcb_window_t>{about}) << "after click " << i + 2;
    EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == about; }, waitSome))
        << "the about panel was not brought to the front";
  }

  ASSERT_NO_FATAL_FAILURE(coverWithAnotherWindow());
  // A thousand clicks show it; tools/stress-tests.sh sends five thousand.
  const int flood = kx_test::repetitions(1000, 5000);
  click("About Kestrix", flood);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(dialogs(), std::vector<xcb_window_t>{about})
      << "after " << flood << " more clicks: " << dialogs().size() << " dialogs";
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == about; }, waitSome));

  ASSERT_NO_FATAL_FAILURE(answer(about));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(dialogs().empty());
  click("About Kestrix");
  EXPECT_NE(oneShownDialog(), 0u) << "no about panel after the first was answered";
}

// Check for Updates clicked while a check runs, or while its alert waits for its answer, sends no
// request of its own and opens no second alert; once the alert is answered, the next click checks.
TEST_F(X11RepeatedClicks, CheckForUpdatesClickedAgainMakesNoSecondRequestNorAlert) {
  platform::testing::LoopbackHttpServer feed({64, std::chrono::seconds(300)});
  // A feed that answers a little late, so clicks come while the check runs; we are up to date.
  auto upToDate = platform::testing::ScriptedReply::status_(
      200, "<feed><item><version>0.0.1</version><link>https://kestrix.invalid/old</link></item></feed>");
  upToDate.delay = std::chrono::milliseconds(300);
  feed.setDefaultReply(upToDate);
  feed.start();
  ASSERT_NO_FATAL_FAILURE(startKestrix([&](platform::Settings& seen) {
    seen.setBool(false, keys::KSXEnableAutomaticChecks);  // no check but the clicked ones
    seen.setObject(platform::Value(feed.baseUrl() + "/feed.xml"), "UpdateFeedURL");
  }));
  click("Check for Updates...", 2);
  ASSERT_TRUE(feed.waitForRequests(1, std::chrono::seconds(30)));
  const xcb_window_t alert = oneShownDialog();
  ASSERT_NE(alert, 0u) << dialogs().size() << " dialogs, " << feed.requestCount() << " requests";
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(feed.requestCount(), 1u);

  ASSERT_NO_FATAL_FAILURE(coverWithAnotherWindow());
  // A thousand clicks show it; tools/stress-tests.sh sends ten thousand.
  const int flood = kx_test::repetitions(1000, 10000);
  click("Check for Updates...", flood);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(feed.requestCount(), 1u) << "after " << flood << " more clicks";
  EXPECT_EQ(dialogs(), std::vector<xcb_window_t>{alert})
      << "after " << flood << " more clicks: " << dialogs().size() << " dialogs";
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == alert; }, waitSome))
      << "the update alert was not brought to the front";

  ASSERT_NO_FATAL_FAILURE(answer(alert));
  click("Check for Updates...");
  ASSERT_TRUE(feed.waitForRequests(2, std::chrono::seconds(30))) << "no check after the alert was answered";
  EXPECT_NE(oneShownDialog(), 0u);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(feed.requestCount(), 2u);
}

}  // namespace
