// Events tracked faster than the store takes them: a burst whose logs fit in the store reaches
// it whole.
#include "BeaconAnalytics/tests/analytics_test_support.h"

#include "Beacon/Internals/Channel/BCChannelGroupDefault.h"
#include "Beacon/Internals/Context/BCDeviceTracker.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "platform/crypto/base64.h"

namespace {

class AnalyticsBurstTest : public AnalyticsFixture {
 protected:
  // How many stored events of the analytics group bear the name.
  static int storedEventsNamed(const std::string& name) {
    int found = 0;
    BCLogDBStorage store;
    store.loadLogsWithGroupId(
        "Analytics", 1'000'000, {}, std::nullopt, std::nullopt, [&](const std::vector<BCLogPtr>& logs, const auto&) {
          for (const auto& log : logs)
            if (auto event = std::dynamic_pointer_cast<BCEventLog>(log); event && event->name() == name) ++found;
        });
    return found;
  }
};

}  // namespace

// 12,000 events are tracked before the group's queue runs once, so all of them wait at the same
// time. On an empty store they fit in its 10 MiB (the store evicts nothing), so every one is stored
// and no warning speaks of a drop.
TEST_F(AnalyticsBurstTest, TwelveThousandEventsTrackedAtOnceOnAnEmptyStoreAreAllStored) {
  constexpr int kEvents = 12000;
  start();
  log.clear();
  for (int i = 0; i < kEvents; ++i) BCAnalytics::trackEvent("Burst");
  executor.runUntilIdle();
  EXPECT_EQ(storedEventsNamed("Burst"), kEvents);
  EXPECT_EQ(log.count("dropped"), 0);
}

// 30,000 events with five properties are tracked before the group's queue runs once, three times
// what the store's 10 MiB holds. The events left waiting add up to about the store's size in
// stored form (so their memory is about that too): once saved, most of them are in the store.
TEST_F(AnalyticsBurstTest, TheEventsWaitingInABurstAddUpToAboutTheStoresSize) {
  constexpr int kEvents = 30000;
  start();
  auto props = std::make_shared<BCEventProperties>();
  props->setString("blue", "colour").setInt64(-42, "count").setDouble(2.5, "ratio").setBool(true, "flag");
  for (int i = 0; i < kEvents; ++i) BCAnalytics::trackEvent("Burst", props);
  const auto group = BCBeacon::sharedInstance()->channelGroup();
  const std::size_t waiting = group->backlog()->count();

  auto event = std::make_shared<BCEventLog>();
  event->setName("Burst");
  event->setEventId("00000000-0000-0000-0000-000000000000");
  event->setSid("00000000-0000-0000-0000-000000000000");
  event->setTypedProperties(props);
  event->setDevice(BCDeviceTracker::sharedInstance()->device());
  event->setTimestamp(now());
  const std::size_t stored = platform::base64Encode(std::span<const std::uint8_t>(*BCStorageArchiveLog(*event))).size();
  const double storeBytes = BCSaveBacklog::kDefaultStoredByteLimit;
  EXPECT_LE(static_cast<double>(waiting * stored), 1.25 * storeBytes)
      << waiting << " waiting of " << stored << " bytes";
  EXPECT_GE(static_cast<double>(waiting * stored), 0.75 * storeBytes)
      << waiting << " waiting of " << stored << " bytes";

  executor.runUntilIdle();
  const int kept = storedEventsNamed("Burst");
  EXPECT_LE(kept, static_cast<int>(waiting));
  EXPECT_GE(kept, static_cast<int>(waiting * 3 / 4)) << "of " << waiting;
}

// What a log counts for while it waits is never more than its stored form in the store's file, and
// not far below it, for each kind of analytics log, from the smallest to one of many short
// properties (which the archive keeps compactly): so what the waiting logs add up to never passes
// what the store holds, and the logs that wait (with the memory they take) stay about the store's
// size.
TEST_F(AnalyticsBurstTest, AWaitingLogCountsCloseToItsStoredFormButNoMore) {
  start();
  auto device = BCDeviceTracker::sharedInstance()->device();
  auto event = [](int stringProperties, bool typed) {
    auto e = std::make_shared<BCEventLog>();
    e->setName("e");
    e->setEventId("00000000-0000-0000-0000-000000000000");
    BCLogWithProperties::Properties p;
    for (int i = 0; i < stringProperties; ++i) p[std::string(1, static_cast<char>('a' + i))] = "v";
    if (stringProperties) e->setProperties(p);
    if (typed) {
      auto props = std::make_shared<BCEventProperties>();
      props->setString("blue", "colour").setInt64(-42, "count");
      e->setTypedProperties(props);
    }
    return e;
  };
  auto page = std::make_shared<BCPageLog>();
  page->setName("p");
  struct Case {
    const char* what;
    BCLogPtr log;
  };
  for (const Case& c : {Case{"event", event(0, false)}, Case{"event, typed", event(0, true)},
                        Case{"event, 20 one-letter properties", event(20, false)}, Case{"page", page},
                        Case{"start session", std::make_shared<BCStartSessionLog>()}}) {
    for (bool withTime : {false, true}) {
      c.log->setDevice(device);
      c.log->setTimestamp(withTime ? std::optional(now()) : std::nullopt);
      auto archive = BCStorageArchiveLog(*c.log);
      ASSERT_TRUE(archive) << c.what;
      const std::string stored = platform::base64Encode(std::span<const std::uint8_t>(*archive));
      EXPECT_LE(BCSaveBacklog::storedBytesAtLeast(*c.log), stored.size()) << c.what << (withTime ? ", timed" : "");
      EXPECT_GE(BCSaveBacklog::storedBytesAtLeast(*c.log), stored.size() * 3 / 4) << c.what;
    }
  }
}
