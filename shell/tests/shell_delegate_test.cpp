// The application delegate: the launch in order and complete, the accessibility gate on a manual
// clock, the shell's hot keys beside the window switcher's, the status menu, update scheduling,
// the preferences window and the what's-new window.
#include <algorithm>

#include "platform/app/system_log.h"
#include "platform/net/testing/loopback_http_server.h"
#include "shell/app_delegate.h"
#include "shell/news_window.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/preferences_window_controller.h"
#include "shell/tests/shell_fixture.h"
#include "switcher/settings_keys.h"

using namespace std::chrono_literals;

namespace {
size_t indexOf(const std::vector<std::string>& log, const std::string& prefix) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].rfind(prefix, 0) == 0) return i;
  return SIZE_MAX;
}
}  // namespace

class ShellDelegateTest : public ShellFixture {
 protected:
  std::unique_ptr<AppDelegate> launch() {
    auto d = std::make_unique<AppDelegate>();
    d->setMoveOffer([] {});
    d->applicationDidFinishLaunching();
    return d;
  }
};

TEST_F(ShellDelegateTest, TrustedLaunchRunsEveryStepInOrderWithTelemetryBeforeTheFirstSettingsWrite) {
  setShortcutForKey(
      HKShortcut::shortcutWithKeyCode(4, platform::kCGEventFlagMaskCommand | platform::kCGEventFlagMaskShift),
      keys::ShowHiddenAppsKey);
  setShortcutForKey(
      HKShortcut::shortcutWithKeyCode(0, platform::kCGEventFlagMaskCommand | platform::kCGEventFlagMaskShift),
      keys::ShowAllAppsKey);
  bool settingsEmptyAtTelemetryStart = false;
  AppDelegate d;
  d.setMoveOffer([] {});
  d.setStepObserver([&](const std::string& step) {
    if (step.rfind("telemetry started", 0) == 0) settingsEmptyAtTelemetryStart = !store_->containsKey(keys::IconSize);
  });
  d.applicationDidFinishLaunching();
  EXPECT_TRUE(settingsEmptyAtTelemetryStart);
  const auto& log = d.launchLog();
  const std::vector<std::string> order = {
      "move offer done",        "telemetry started",     "defaults written",
      "update checker set up",  "switcher created",      "update timer armed: 43200 s",
      "window switcher set up", "what's-new due in 2 s", "launch finished"};
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(indexOf(log, order[i - 1]), indexOf(log, order[i])) << order[i];
  ASSERT_NE(d.switcher(), nullptr);
  EXPECT_TRUE(d.hasStatusItem());
  EXPECT_EQ(d.updateTimerInterval(), 43200);
  EXPECT_TRUE(d.updateTimer().isValid());
  // Both shell shortcuts and the window switcher's Option-Tab are live.
  EXPECT_EQ(hotKeys().registrationCount(4, platform::cmdKey | platform::shiftKey), 1u);
  EXPECT_EQ(hotKeys().registrationCount(0, platform::cmdKey | platform::shiftKey), 1u);
  EXPECT_EQ(hotKeys().registrationCount(48, platform::optionKey), 1u);
  EXPECT_FALSE(store_->containsKey(NewsWindowController::kPresentedKey));
  executor_.advance(1999ms);
  EXPECT_FALSE(store_->containsKey(NewsWindowController::kPresentedKey));
  executor_.advance(1ms);
  EXPECT_TRUE(store_->boolForKey(NewsWindowController::kPresentedKey));
  ASSERT_NE(d.newsWC(), nullptr);
  EXPECT_TRUE(d.newsWC()->window()->isVisible());
  // Of one size, which the user cannot change.
  EXPECT_FALSE(d.newsWC()->window()->isResizable());
  EXPECT_EQ(d.newsWC()->window()->frame().size, (platform::Size{480, 360}));
  d.terminate();
}

TEST_F(ShellDelegateTest, WhatsNewIsShownOnceAcrossLaunches) {
  store_->setBool(true, NewsWindowController::kPresentedKey);
  auto d = launch();
  executor_.advance(3s);
  EXPECT_FALSE(d->newsWC()->window()->isVisible());
  d->terminate();
}

TEST_F(ShellDelegateTest, GateArmsOneRecheckAndCreatesOneSwitcherWhenTrustArrives) {
  desktop_->setProcessTrusted(false);
  auto d = launch();
  EXPECT_EQ(d->switcher(), nullptr);
  EXPECT_TRUE(d->recheckPending());
  EXPECT_EQ(d->launchLog().back(), "launch finished");
  d->showPreferecensPane();  // the gate's entry again: still one pending recheck
  d->showPreferecensPane();
  const auto countRecheckNotes = std::count(d->launchLog().begin(), d->launchLog().end(),
                                            std::string("accessibility not granted: recheck in 5 s"));
  EXPECT_EQ(countRecheckNotes, 1);
  executor_.advance(4s);
  desktop_->setProcessTrusted(true);
  executor_.advance(1s);
  ASSERT_NE(d->switcher(), nullptr);
  EXPECT_TRUE(shownAlerts().empty());
  Switcher* first = d->switcher();
  d->showPreferecensPane();  // trusted now: the same switcher stays
  EXPECT_EQ(d->switcher(), first);
  d->terminate();
  EXPECT_EQ(Switcher::current(), nullptr);  // termination released it
}

TEST_F(ShellDelegateTest, AlertRechecksUntilGrantedOrQuits) {
  desktop_->setProcessTrusted(false);
  int rounds = 0;
  setAlertAnswerer([&](const Alert& a) {
    EXPECT_EQ(a.messageText, "Authorization Required");
    // Its explanation in words, not the key it is looked up under.
    EXPECT_EQ(a.informativeText.find("AUTHORIZATION_INFORMATIVE_TEXT"), std::string::npos) << a.informativeText;
    EXPECT_NE(a.informativeText.find("accessibility permission"), std::string::npos) << a.informativeText;
    if (++rounds == 2) desktop_->setProcessTrusted(true);
    return AlertAnswer{0};
  });
  auto d = launch();
  executor_.advance(5s);
  executor_.runUntilIdle();
  EXPECT_EQ(rounds, 2);
  EXPECT_NE(d->switcher(), nullptr);
  d->terminate();

  WindowSwitcherManager::resetSharedInstance();
  Switcher::resetSharedInstance();
  desktop_->setProcessTrusted(false);
  setAlertAnswerer([](const Alert&) { return AlertAnswer{2}; });  // Quit
  auto quitter = launch();
  executor_.advance(5s);
  EXPECT_TRUE(quitter->terminated());
  EXPECT_EQ(quitter->switcher(), nullptr);
}

TEST_F(ShellDelegateTest, ReRegisteringKeepsTheWindowSwitcherHotKeyAndDropsARemovedShortcut) {
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(4, platform::kCGEventFlagMaskCommand), keys::ShowHiddenAppsKey);
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(0, platform::kCGEventFlagMaskCommand), keys::ShowAllAppsKey);
  auto d = launch();
  ASSERT_EQ(hotKeys().registrationCount(48, platform::optionKey), 1u);
  setShortcutForKey(nullptr, keys::ShowAllAppsKey);  // the observation re-registers
  EXPECT_EQ(hotKeys().registrationCount(0, platform::cmdKey), 0u);
  EXPECT_EQ(hotKeys().registrationCount(4, platform::cmdKey), 1u);
  EXPECT_EQ(hotKeys().registrationCount(48, platform::optionKey), 1u);
  // The removed shortcut's key equivalent leaves the menu at the next validation.
  auto item = d->statusMenu()->itemWithTitle("Set 'Show All Apps'");
  ASSERT_TRUE(item);
  d->validateMenuItem(*item);
  EXPECT_EQ(item->keyEquivalent(), "");
  auto hidden = d->statusMenu()->itemWithTitle("Set 'Show Hidden Apps'");
  d->validateMenuItem(*hidden);
  EXPECT_FALSE(hidden->keyEquivalent().empty());
  // Pressing the show-all hot key... through the action: 0 -> 1 -> 0; from 2 the first press writes 0.
  store_->setInteger(2, keys::ShowAppsIndex);
  AppDelegate::showAllAction();
  EXPECT_EQ(store_->integerForKey(keys::ShowAppsIndex), 0);
  d->terminate();
  // Termination removed both observations: a later change registers nothing.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(0, platform::kCGEventFlagMaskCommand), keys::ShowAllAppsKey);
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(5, platform::kCGEventFlagMaskCommand), keys::ShowHiddenAppsKey);
  EXPECT_EQ(hotKeys().registrationCount(0, platform::cmdKey), 0u);
  EXPECT_EQ(hotKeys().registrationCount(5, platform::cmdKey), 0u);
}

TEST_F(ShellDelegateTest, AShellShortcutEqualToTheWindowHotKeyNeitherTakesItOverNorRemovesIt) {
  const auto k = HKShortcut::shortcutWithKeyCode(platform::vk::G, platform::kCGEventFlagMaskCommand);
  store_->setInteger(2, keys::WindowKeyIndex);  // the custom window shortcut
  setShortcutForKey(k, keys::WindowSwitchShortcutKey);
  setShortcutForKey(k, keys::ShowHiddenAppsKey);
  auto d = launch();
  ASSERT_TRUE(WindowSwitcherManager::sharedInstance().registeredShortcut());
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  EXPECT_EQ(monitor->ownerOfShortcut(*k), keys::WindowSwitchShortcutKey);
  // The key goes to the window switcher, not to the hidden applications.
  const bool hiddenBefore = store_->boolForKey(keys::ShowHiddenApps);
  desktop_->input().sendEvent(platform::CGEvent::keyboard(platform::vk::G, true, platform::kCGEventFlagMaskCommand));
  executor_.runUntilIdle();
  EXPECT_EQ(store_->boolForKey(keys::ShowHiddenApps), hiddenBefore);
  // Clearing the shell's shortcut leaves the window switcher's hot key registered.
  setShortcutForKey(nullptr, keys::ShowHiddenAppsKey);
  EXPECT_EQ(hotKeys().registrationCount(platform::vk::G, platform::cmdKey), 1u);
  EXPECT_EQ(monitor->ownerOfShortcut(*k), keys::WindowSwitchShortcutKey);
  d->terminate();
}

TEST_F(ShellDelegateTest, StatusMenuItemsStatesAndHiddenIcon) {
  store_->setInteger(2, keys::ShowAppsIndex);
  auto d = launch();
  const auto& items = d->statusMenu()->items();
  std::vector<std::string> titles;
  for (const auto& i : items) titles.push_back(i->isSeparator() ? "-" : i->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"About Kestrix", "-", "Enable Windows Switch", "Set 'Show Hidden Apps'",
                                              "Set 'Show All Apps'", "-", "Preferences...", "-", "Contact Support",
                                              "Check for Updates...", "-", "More Apps", "-", "Join Our Newsletter", "-",
                                              "Get Kestrix 2 Beta", "-", "Quit"}));
  auto all = d->statusMenu()->itemWithTitle("Set 'Show All Apps'");
  EXPECT_EQ(all->state(), ShellMenuItem::On);
  d->performAction(*all);
  EXPECT_EQ(store_->integerForKey(keys::ShowAppsIndex), 0);
  EXPECT_EQ(all->state(), ShellMenuItem::Off);
  d->performAction(*d->statusMenu()->itemWithTitle("About Kestrix"));
  ASSERT_FALSE(shownAlerts().empty());
  EXPECT_EQ(shownAlerts().back().informativeText.rfind("Version ", 0), 0u);
  // Opening the running program again brings up the preferences window.
  EXPECT_FALSE(d->applicationShouldHandleReopen());
  EXPECT_TRUE(d->preferencesWindowController().window().isVisible());
  d->performAction(*d->statusMenu()->itemWithTitle("Contact Support"));
  EXPECT_EQ(desktop_->actionLog().actions().back().text, "https://kestrix.invalid/contact");
  // Hiding the icon drops the item; turning it on again shows it at the next set-up.
  store_->setBool(true, keys::HideMenuBarIcon);
  d->setupMenuItem();
  EXPECT_FALSE(d->hasStatusItem());
  store_->setBool(false, keys::HideMenuBarIcon);
  d->setupMenuItem();
  EXPECT_TRUE(d->hasStatusItem());
  d->performAction(*d->statusMenu()->itemWithTitle("Quit"));
  EXPECT_TRUE(d->terminated());
}

TEST_F(ShellDelegateTest, UpdateSchedulingTable) {
  struct Case {
    bool automatic, beta, background;
    double interval;                // timer armed at launch (0: none)
    bool launchCheck;               // the launch check runs
    std::vector<bool> afterFiring;  // checks started after the launch, by the first firing
    double nextInterval;            // armed after the first firing
  };
  const Case cases[] = {
      {true, false, true, 43200, true, {false}, 43200}, {true, true, true, 3600, true, {false}, 3600},
      {true, false, false, 43200, true, {true}, 43200}, {false, false, true, 0, false, {}, 0},
      {false, true, true, 3600, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.automatic << c.beta << c.background);
    UpdateChecker::resetSharedUpdater();
    store_->setBool(c.automatic, keys::KSXEnableAutomaticChecks);
    store_->setBool(c.beta, keys::UKUpdaterChecksForBetaUpdates);
    store_->setBool(c.background, keys::KSCheckForUpdatesInBackground);
    auto d = launch();
    auto& updater = UpdateChecker::sharedUpdater();
    EXPECT_EQ(updater.checksStarted().size(), c.launchCheck ? 1u : 0u);
    if (c.launchCheck) {
      EXPECT_EQ(updater.checksStarted()[0], !c.background);
    }
    EXPECT_EQ(d->updateTimerInterval(), c.interval);
    const size_t before = updater.checksStarted().size();
    if (c.interval > 0) executor_.advance(std::chrono::seconds(static_cast<int>(c.interval)));
    EXPECT_EQ(std::vector<bool>(updater.checksStarted().begin() + before, updater.checksStarted().end()),
              c.afterFiring);
    EXPECT_EQ(d->updateTimerInterval(), c.nextInterval);
    EXPECT_EQ(d->updateTimer().isValid(), c.nextInterval > 0);
    // The built-in feeds lie under the reserved domain and are never fetched.
    EXPECT_TRUE(isReservedFeedHost(updater.feedURL()));
    d->terminate();
    WindowSwitcherManager::resetSharedInstance();
    Switcher::resetSharedInstance();
  }
}

TEST(UpdateFeed, VersionsAndReservedHosts) {
  EXPECT_EQ(compareVersions("1.10", "1.9"), 1);
  EXPECT_EQ(compareVersions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compareVersions("0.1.0", "0.2"), -1);
  EXPECT_TRUE(isReservedFeedHost("https://updates.kestrix.invalid/x.xml"));
  EXPECT_TRUE(isReservedFeedHost("https://a.INVALID.:443/x"));
  EXPECT_FALSE(isReservedFeedHost("http://127.0.0.1:80/x"));
  EXPECT_FALSE(isReservedFeedHost("https://invalid.example.org/x"));
  auto item = newestFeedItem(
      "<feed><item><version>1.2.0</version><link>https://a/1.2</link></item>"
      "<item><version>1.10.0</version><link>https://a/1.10?x=1&amp;y=2</link></item>"
      "<item><version>9; rm -rf</version></item></feed>");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->version, "1.10.0");
  EXPECT_EQ(item->link, "https://a/1.10?x=1&y=2");
}

// The feed is read by a real XML parser: each entity or character reference is decoded once
// (an escaped "&amp;" stays "&amp;"), elements may carry attributes, and a feed that declares a
// document type (internal entities that expand without bound, outside files) or is not
// well-formed is refused as a whole, with the reason.
TEST(UpdateFeed, EntitiesDecodeOnceAndDocumentTypesAreRefused) {
  struct Case {
    const char* feed;
    const char* link;     // of the newest item; null: none
    const char* problem;  // part of the reason it was refused; null: read
  };
  const Case cases[] = {
      {"<feed><item><title>A &amp;amp; "
       "B</title><version>2.0</version><link>https://a/?x=&amp;amp;</link></item></feed>",
       "https://a/?x=&amp;", nullptr},
      {"<feed><item><version>2.0</version><link>https://a/&#38;lt;&lt;&#x26;</link></item></feed>", "https://a/&lt;<&",
       nullptr},
      {"<?xml version=\"1.0\"?><feed xmlns=\"urn:x\"><item id=\"7\"><version> 3.1 </version>"
       "<link><![CDATA[https://a/<3>]]></link></item></feed>",
       "https://a/<3>", nullptr},
      {"<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
       "<feed><item><version>9.0</version><link>&b;&b;</link></item></feed>",
       nullptr, "declares a document type"},
      {"<!DOCTYPE feed SYSTEM \"file:///etc/passwd\"><feed><item><version>9.0</version></item></feed>", nullptr,
       "declares a document type"},
      {"<feed><item><version>9.0</version><link>x</item></feed>", nullptr, "not well-formed XML (line 1"},
      {"<feed><item><version>9.0</version></item>", nullptr, "not well-formed XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    const auto reading = readFeed(c.feed);
    if (c.problem) {
      EXPECT_NE(reading.errorMessage().find(c.problem), std::string::npos) << reading.errorMessage();
      EXPECT_TRUE(reading.failedWith(platform::kDataErrorDomain,
                                     static_cast<std::int64_t>(platform::DataErrorCode::Malformed)));
      EXPECT_FALSE(newestFeedItem(c.feed));
      continue;
    }
    ASSERT_TRUE(reading) << reading.errorMessage();
    ASSERT_TRUE(*reading);
    EXPECT_EQ((*reading)->link, c.link);
    EXPECT_EQ(newestFeedItem(c.feed)->link, c.link);
  }
  EXPECT_EQ(newestFeedItem("<feed><item><title>A &amp;amp; B</title><version>2.0</version></item></feed>")->title,
            "A &amp; B");
}

// The document's own declaration says how its bytes are encoded (without one, UTF-8); the text is
// read into UTF-8 whatever it was, and bytes the declared encoding does not allow are refused.
TEST(UpdateFeed, TheDeclaredEncodingIsTheOneRead) {
  struct Case {
    std::string feed;
    const char* title;    // of the newest item; null: refused
    const char* problem;  // part of the reason it was refused
  };
  const std::string item =
      "<feed><item><title>\xDC"
      "ber K\xE4stchen</title><version>2.0</version></item></feed>";
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + item, "Über Kästchen", nullptr},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n" + item, "Über Kästchen", nullptr},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><feed><item><title>Über Kästchen</title><version>2.0</version>"
       "</item></feed>",
       "Über Kästchen", nullptr},
      {"<feed><item><title>Über</title><version>2.0</version></item></feed>", "Über", nullptr},
      {item, nullptr, "not well-formed XML"},  // no declaration: UTF-8, which these bytes are not
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + item, nullptr, "not well-formed XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    const auto reading = readFeed(c.feed);
    if (!c.title) {
      EXPECT_NE(reading.errorMessage().find(c.problem), std::string::npos) << reading.errorMessage();
      continue;
    }
    ASSERT_TRUE(reading) << reading.errorMessage();
    ASSERT_TRUE(*reading);
    EXPECT_EQ((*reading)->title, c.title);
    EXPECT_EQ((*reading)->version, "2.0");
  }
}

// A feed of the largest size made of nothing but empty items, or of one title of "&amp;"s, is
// read in one pass, each entity decoded once.
TEST(UpdateFeed, FullSizeFeedsOfEmptyItemsOrEntitiesAreReadInOnePass) {
  std::string items = "<feed>";
  while (items.size() + 13 + 7 < kMaxFeedBytes) items += "<item></item>";
  items += "</feed>";
  EXPECT_FALSE(newestFeedItem(items));
  std::string entities = "<feed><item><version>1.0</version><title>";
  size_t count = 0;
  for (; entities.size() + 5 + 30 < kMaxFeedBytes; ++count) entities += "&amp;";
  entities += "</title></item></feed>";
  auto item = newestFeedItem(entities);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, std::string(count, '&'));
}

// A feed server that never stops sending, or sends a feed that is not well-formed: the check
// fails with the reason (the feed's byte limit, the XML problem), and the endless reply is
// cancelled at the limit rather than read to the end.
TEST_F(ShellDelegateTest, EndlessOrBrokenFeedFailsWithItsReason) {
  platform::testing::LoopbackHttpServer server;
  server.start();
  server.script({platform::testing::ScriptedReply::stream(),
                 platform::testing::ScriptedReply::status_(200, "<feed><item><version>9.0</item></feed>")});
  setAlertAnswerer([](const Alert&) { return AlertAnswer{0}; });
  UpdateChecker updater;
  updater.setFeedURL(server.baseUrl() + "/feed.xml");
  updater.setCurrentVersion("1.0");
  for (const char* reason : {"larger than 1048576 bytes", "not well-formed XML"}) {
    SCOPED_TRACE(reason);
    bool done = false;
    updater.setOutcomeHandler([&](const UpdateChecker::Outcome&) { done = true; });
    updater.checkForUpdates();
    for (int i = 0; i < 3000 && !done; ++i) {
      std::this_thread::sleep_for(10ms);
      executor_.runUntilIdle();
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(updater.lastOutcome()->kind, UpdateChecker::Outcome::Kind::Failed);
    EXPECT_NE(updater.lastOutcome()->error.find(reason), std::string::npos) << updater.lastOutcome()->error;
    ASSERT_FALSE(shownAlerts().empty());
    EXPECT_EQ(shownAlerts().back().messageText, "Update Error!");
  }
  ASSERT_TRUE(server.waitForStreamsToEnd(15s));
  EXPECT_LT(server.bytesStreamed(), std::uint64_t{64} << 20);
}

TEST_F(ShellDelegateTest, FeedFromALoopbackServerAnnouncesANewerVersionAndInstallsNothing) {
  platform::testing::LoopbackHttpServer server;
  server.start();
  server.script(
      {platform::testing::ScriptedReply::status_(
           200, "<feed><item><version>99.0</version><link>https://kestrix.invalid/99</link></item></feed>"),
       platform::testing::ScriptedReply::status_(
           200, "<feed><item><version>0.0.1</version><link>https://kestrix.invalid/old</link></item></feed>")});
  store_->setObject(platform::Value(server.baseUrl() + "/feed.xml"), AppDelegate::kUpdateFeedURLKey);
  setAlertAnswerer([](const Alert&) { return AlertAnswer{0}; });
  auto& updater = UpdateChecker::sharedUpdater();
  updater.setCurrentVersion("1.0");
  bool done = false;
  updater.setOutcomeHandler([&](const UpdateChecker::Outcome&) { done = true; });
  auto d = launch();
  for (int i = 0; i < 500 && !done; ++i) {
    std::this_thread::sleep_for(10ms);
    executor_.runUntilIdle();
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/feed.xml");
  EXPECT_EQ(updater.lastOutcome()->kind, UpdateChecker::Outcome::Kind::NewVersion);
  ASSERT_FALSE(shownAlerts().empty());
  EXPECT_EQ(shownAlerts().back().messageText, "A new version of Kestrix is available!");
  EXPECT_EQ(desktop_->actionLog().actions().back().text, "https://kestrix.invalid/99");  // the page, not a download
  // An interactive check with nothing newer says so.
  done = false;
  d->checkUpates();
  for (int i = 0; i < 500 && !done; ++i) {
    std::this_thread::sleep_for(10ms);
    executor_.runUntilIdle();
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(updater.lastOutcome()->kind, UpdateChecker::Outcome::Kind::UpToDate);
  EXPECT_EQ(shownAlerts().back().messageText, "You're up-to-date!");
  d->terminate();
}

// Checks asked for while one runs join it: one request, whose outcome is shown when any of them
// was interactive. Asked for while that outcome's alert waits for its answer (the person clicks
// again), they send nothing and show no second alert; once it is answered, the next one checks.
TEST_F(ShellDelegateTest, ChecksAskedForWhileOneRunsOrItsAlertWaitsMakeNoRequestNorAlertOfTheirOwn) {
  platform::testing::LoopbackHttpServer server;
  auto upToDate = platform::testing::ScriptedReply::status_(
      200, "<feed><item><version>0.0.1</version><link>https://kestrix.invalid/old</link></item></feed>");
  upToDate.delay = 200ms;  // the check still runs while the others are asked for
  server.setDefaultReply(upToDate);
  server.start();
  UpdateChecker updater;
  updater.setFeedURL(server.baseUrl() + "/feed.xml");
  updater.setCurrentVersion("1.0");
  int outcomes = 0;
  updater.setOutcomeHandler([&](const UpdateChecker::Outcome&) { ++outcomes; });
  setAlertAnswerer([&](const Alert&) {
    updater.checkForUpdates();
    updater.checkForUpdatesInBackground();
    return AlertAnswer{0};
  });
  auto waitForOutcomes = [&](int n) {
    for (int i = 0; i < 3000 && outcomes < n; ++i) {
      std::this_thread::sleep_for(10ms);
      executor_.runUntilIdle();
    }
    return outcomes >= n;
  };
  updater.checkForUpdatesInBackground();
  updater.checkForUpdates();
  updater.checkForUpdates();
  EXPECT_TRUE(updater.checking());
  ASSERT_TRUE(waitForOutcomes(1));
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(updater.checksStarted(), std::vector<bool>{false});
  ASSERT_EQ(shownAlerts().size(), 1u);
  EXPECT_EQ(shownAlerts()[0].messageText, "You're up-to-date!");
  EXPECT_TRUE(updater.lastOutcome()->interactive);
  EXPECT_FALSE(updater.checking());
  updater.checkForUpdates();
  ASSERT_TRUE(waitForOutcomes(2));
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(shownAlerts().size(), 2u);
  EXPECT_EQ(outcomes, 2);
}

// About chosen again while its panel waits for the answer (the answerer clicks it once more)
// shows no second panel.
TEST_F(ShellDelegateTest, AboutChosenWhileItsPanelIsUpShowsNoSecondPanel) {
  auto d = launch();
  auto& about = *d->statusMenu()->itemWithTitle("About Kestrix");
  int asked = 0;
  setAlertAnswerer([&](const Alert&) {
    if (++asked < 10) d->performAction(about);
    return AlertAnswer{0};
  });
  clearShownAlerts();
  d->performAction(about);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(shownAlerts().size(), 1u);
  EXPECT_EQ(shownAlerts()[0].informativeText.rfind("Version ", 0), 0u);
  d->performAction(about);  // answered: the next choice shows it again
  EXPECT_EQ(asked, 2);
  d->terminate();
}

// A feed in Latin-1 announces its version; its release page is no web address, so "Show the
// Release Page" opens nothing and the log says why.
TEST_F(ShellDelegateTest, ALatin1FeedAnnouncesItsVersionAndALinkThatIsNoWebAddressIsLoggedNotOpened) {
  platform::testing::LoopbackHttpServer server;
  server.start();
  server.script({platform::testing::ScriptedReply::status_(
      200,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><feed><item><title>Kestrix 99 \xE0 la carte</title>"
      "<version>99.0</version><link>file:///etc/passwd</link></item></feed>")});
  std::vector<std::string> logged;
  auto previous = platform::setSystemLogSink(
      [&](platform::SystemLogPriority, std::string_view line) { logged.emplace_back(line); });
  setAlertAnswerer([](const Alert&) { return AlertAnswer{0}; });  // "Show the Release Page"
  UpdateChecker updater;
  updater.setFeedURL(server.baseUrl() + "/feed.xml");
  updater.setCurrentVersion("1.0");
  bool done = false;
  updater.setOutcomeHandler([&](const UpdateChecker::Outcome&) { done = true; });
  const size_t actionsBefore = desktop_->actionLog().actions().size();
  updater.checkForUpdatesInBackground();
  for (int i = 0; i < 3000 && !done; ++i) {
    std::this_thread::sleep_for(10ms);
    executor_.runUntilIdle();
  }
  platform::setSystemLogSink(previous);
  ASSERT_TRUE(done);
  EXPECT_EQ(updater.lastOutcome()->kind, UpdateChecker::Outcome::Kind::NewVersion) << updater.lastOutcome()->error;
  ASSERT_FALSE(shownAlerts().empty());
  EXPECT_EQ(shownAlerts().back().messageText, "A new version of Kestrix is available!");
  EXPECT_EQ(desktop_->actionLog().actions().size(), actionsBefore);  // nothing was opened
  const auto line = std::find_if(logged.begin(), logged.end(), [](const std::string& l) {
    return l.find("file:///etc/passwd") != std::string::npos && l.find("not a web address") != std::string::npos;
  });
  EXPECT_NE(line, logged.end()) << "no line says the release page was not opened";
}

TEST_F(ShellDelegateTest, PreferencesRestorePaneAndCornerSkipTheSpacerAndPostOnlyOnChange) {
  store_->setObject(platform::Value("Shortcuts"), kPrefsSelectedIdentifierKey);
  store_->setObject(platform::Value("{300, 700}"), kPrefsFrameTopLeftKey);
  auto d = launch();
  auto& c = d->preferencesWindowController();
  ASSERT_TRUE(c.selectedViewController());
  EXPECT_EQ(c.selectedViewController()->viewIdentifier(), "Shortcuts");
  const auto f = c.window().frame();
  EXPECT_EQ(f.origin.x, 300);
  EXPECT_EQ(f.origin.y + f.size.height, 700);
  EXPECT_FALSE(c.window().zoomEnabled);  // no pane resizes
  int posted = 0;
  platform::ObserverRegistration obs(
      platform::NotificationCenter::defaultCenter(),
      platform::NotificationCenter::defaultCenter().addObserver(kPrefsDidChangeViewNotification, nullptr,
                                                                [&](const platform::Notification&) { ++posted; }));
  c.selectControllerWithIdentifier("Shortcuts");
  EXPECT_EQ(posted, 0);
  c.goNextTab();  // past the flexible space
  EXPECT_EQ(c.selectedViewController()->viewIdentifier(), "Updates");
  EXPECT_EQ(posted, 1);
  c.goNextTab();
  EXPECT_EQ(c.selectedViewController()->viewIdentifier(), "GeneralPreferences");
  c.goPreviousTab();
  EXPECT_EQ(c.selectedViewController()->viewIdentifier(), "Updates");
  EXPECT_EQ(store_->stringForKey(kPrefsSelectedIdentifierKey), "Updates");
  // Unknown stored identifier: the first pane.
  store_->setObject(platform::Value("Nope"), kPrefsSelectedIdentifierKey);
  HKPreferencesWindowController fresh(
      {std::make_shared<GeneralPrefsViewController>(), nullptr, std::make_shared<UpdatePrefsViewController>(nullptr)},
      "", &desktop_->screenLayout());
  EXPECT_EQ(fresh.selectedViewController()->viewIdentifier(), "GeneralPreferences");
  d->terminate();
}

TEST_F(ShellDelegateTest, ClosingOtherWindowsLeavesTheFlagAndClosingPreferencesKeepsIt) {
  auto d = launch();
  ASSERT_TRUE(WindowSwitcherManager::sharedInstance().windowSwitchEnabled());
  d->showPreferecensPane();
  d->showPreferecensPane();
  platform::NotificationCenter::defaultCenter().post(kWindowWillCloseNotification, nullptr);  // another window
  EXPECT_TRUE(WindowSwitcherManager::sharedInstance().windowSwitchEnabled());
  d->preferencesWindowController().selectControllerWithIdentifier("Shortcuts");
  d->preferencesWindowController().selectControllerWithIdentifier("Updates");  // leaving re-registers
  d->preferencesWindowController().close();
  EXPECT_TRUE(WindowSwitcherManager::sharedInstance().windowSwitchEnabled());
  EXPECT_EQ(hotKeys().registrationCount(48, platform::optionKey), 1u);
  EXPECT_FALSE(store_->boolForKey(keys::LivePreview));
  d->terminate();
}

TEST_F(ShellDelegateTest, AppearancePreviewKeepsOneTimerAndOnePanel) {
  store_->setBool(true, NewsWindowController::kPresentedKey);
  auto d = launch();
  store_->setBool(true, keys::LivePreview);
  AppearancePrefsViewController pane(&desktop_->workspace(), &desktop_->windowServer(), &desktop_->screenLayout());
  pane.viewWillAppear();
  pane.viewWillAppear();  // appearing again replaces the timer
  executor_.advance(3s);
  ASSERT_NE(pane.previewWindow(), nullptr);
  size_t shown = 0;
  for (auto* w : desktop_->ownWindows().visibleWindows()) shown += w == pane.previewWindow();
  EXPECT_EQ(shown, 1u);
  EXPECT_EQ(desktop_->ownWindows().visibleWindows().size(), 1u);  // no panels left behind
  pane.viewWillDisappear();
  EXPECT_FALSE(pane.previewTimerRunning());
  EXPECT_EQ(pane.previewWindow(), nullptr);
  EXPECT_TRUE(desktop_->ownWindows().visibleWindows().empty());
  d->terminate();
}

TEST_F(ShellDelegateTest, ShortcutsPaneConflictTable) {
  struct Case {
    int command, window;
    bool enabled;
    bool conflict, custom, popup;
  };
  const Case cases[] = {{1, 0, true, true, false, true},  {2, 1, true, true, false, true},
                        {0, 0, true, false, false, true}, {0, 1, true, false, false, true},
                        {3, 2, true, false, true, true},  {0, 2, false, false, false, false}};
  for (const auto& c : cases) {
    store_->setInteger(c.command, keys::CommandKeyIndex);
    store_->setInteger(c.window, keys::WindowKeyIndex);
    store_->setBool(c.enabled, keys::WindowSwitchEnabled);
    const auto s = ShortcutsViewController::stateFromSettings();
    EXPECT_EQ(s.conflict, c.conflict) << c.command << c.window;
    EXPECT_EQ(s.customRecorderEnabled, c.custom) << c.command << c.window;
    EXPECT_EQ(s.windowKeyPopupEnabled, c.popup) << c.command << c.window;
  }
}
