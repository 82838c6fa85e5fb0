// Events tracked faster than the store takes them: a burst whose logs fit in the store reaches
// it whole.
#include "BeaconAnalytics/tests/analytics_test_support.h"

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own account of the heap (its header is not installed with the compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// 6,000 events with five properties are tracked before the group's queue runs once, three times
// what a store of 2 MiB holds (the size the program sets; what may wait follows it as it follows
// the default 10 MiB). The events left waiting add up to about the store's size in stored form (so
// their memory is about that too): once saved, most of them are in the store.
TEST_F(AnalyticsBurstTest, TheEventsWaitingInABurstAddUpToAboutTheStoresSize) {
  constexpr int kEvents = 6000;
  constexpr std::int64_t kStoreBytes = 2 << 20;
  bool limited = false;
  BCBeacon::sharedInstance()->setMaxStorageSize(kStoreBytes, [&](bool ok) { limited = ok; });
  start();
  ASSERT_TRUE(limited) << "the store did not take its size";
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
  const double storeBytes = kStoreBytes;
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

namespace {

// The bytes the program's heap holds, by the allocator's own account (the sanitizer's allocator
// in the sanitizer build).
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

std::shared_ptr<BCEventProperties> propertiesOfCount(int count) {
  auto props = std::make_shared<BCEventProperties>();
  if (count >= 1) props->setString("blue", "colour");
  if (count >= 5)
    props->setInt64(-42, "count").setDouble(2.5, "ratio").setBool(true, "flag").setDate(platform::Date(), "when");
  return props;
}

}  // namespace

// What a waiting event counts for in memory is close to what the heap holds for it, as the
// allocator tells, from an event without properties to one with a set of five of its own: so the
// memory bound of what waits holds for small and large events alike.
TEST_F(AnalyticsBurstTest, AWaitingEventCountsAboutTheMemoryItHolds) {
  constexpr int kEvents = 3000;
  start();
  const auto group = BCBeacon::sharedInstance()->channelGroup();
  group->removeDelegate(recorder);  // it would hold every log too
  for (int properties : {0, 1, 5}) {
    const std::size_t heapBefore = heapInUse();
    {
      std::vector<std::shared_ptr<BCEventProperties>> sets;
      for (int i = 0; i < kEvents; ++i) sets.push_back(properties ? propertiesOfCount(properties) : nullptr);
      for (const auto& set : sets) BCAnalytics::trackEvent("Waiting", set);
    }  // each event's set is its own now
    const double held = static_cast<double>(heapInUse() - heapBefore) / kEvents;
    ASSERT_EQ(group->backlog()->count(), static_cast<std::size_t>(kEvents)) << properties << " properties";
    const double counted = static_cast<double>(group->backlog()->bytes()) / kEvents;
    EXPECT_GE(counted, 0.75 * held) << properties << " properties: " << held << " bytes held";
    EXPECT_LE(counted, 1.5 * held) << properties << " properties: " << held << " bytes held";
    executor.runUntilIdle();
  }
}

// Small events waiting for a store far larger than memory should hold: what waits stops at the
// backlog's memory limit, whatever the store's size, dropping the oldest; the newest reach the
// store.
TEST_F(AnalyticsBurstTest, SmallEventsWaitingForALargeStoreStopAtTheMemoryLimit) {
  constexpr int kEvents = 10000;
  constexpr std::size_t kMemoryLimit = 2u << 20;
  start();
  const auto group = BCBeacon::sharedInstance()->channelGroup();
  group->backlog()->setStoredByteLimit(std::size_t{1} << 30);
  group->backlog()->setMemoryByteLimit(kMemoryLimit);
  const auto props = propertiesOfCount(1);
  for (int i = 0; i < kEvents; ++i) BCAnalytics::trackEvent("Small" + std::to_string(i), props);
  const std::size_t waiting = group->backlog()->count();
  EXPECT_LE(group->backlog()->bytes(), kMemoryLimit);
  EXPECT_LT(waiting, static_cast<std::size_t>(kEvents) / 2);
  EXPECT_GT(waiting, kMemoryLimit / 4096);
  executor.runUntilIdle();
  EXPECT_EQ(storedEventsNamed("Small" + std::to_string(kEvents - 1)), 1);
  EXPECT_EQ(storedEventsNamed("Small0"), 0);
}
