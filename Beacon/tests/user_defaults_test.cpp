/*
 * Tests BCUserDefaults on top of a platform::Settings store kept in a temporary folder. A
 * ManualClock drives the "_ts" stamps that updateDictionary and updateObject write, so every stamp
 * and expiry check is deterministic. Plain set, get and remove calls go straight to the store.
 * Update calls merge entries, report only what changed, and rewrite the stamp only when they
 * write. Log output is captured as "level text" strings.
 */
#include "Beacon/Internals/Util/BCUserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/exec/clock.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"

using platform::Value;
using platform::ValueDictionary;

namespace {

class UserDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.created());
    dir = temp.path();
    store = std::make_unique<platform::Settings>(dir / "settings");
    // BCUserDefaults holds raw pointers to the store and the clock, so TearDown destroys it before
    // the store.
    defaults = std::make_unique<BCUserDefaults>(store.get(), &clock);
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel level, const std::string&,
                                   const char*, const char*,
                                   std::uint32_t) { logLines.push_back(std::to_string(level) + " " + message()); });
  }
  void TearDown() override {
    // The logger is reset first because its handler captures this and appends to logLines.
    BCLogger::resetForTesting();
    defaults.reset();
    store.reset();
  }
  // The stamp format: the clock's time in seconds since the reference date, as written under
  // "_ts".
  double now() const {
    return platform::secondsSinceReferenceDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
  }

  kx_test::TempFolder temp{"kx-userdefaults"};
  std::filesystem::path dir;
  platform::ManualClock clock;
  std::unique_ptr<platform::Settings> store;
  std::unique_ptr<BCUserDefaults> defaults;
  std::vector<std::string> logLines;
};

TEST_F(UserDefaults, PlainOperationsPassThroughToTheStore) {
  defaults->setObject("abc", "installId");
  EXPECT_EQ(store->stringForKey("installId"), "abc");
  EXPECT_EQ(defaults->objectForKey("installId"), Value("abc"));
  defaults->removeObjectForKey("installId");
  EXPECT_EQ(defaults->objectForKey("installId"), std::nullopt);
  defaults->setObject(true, "enabled");
  // Setting a null Value deletes the key rather than storing a null.
  defaults->setObject(Value(), "enabled");  // null removes
  EXPECT_FALSE(store->containsKey("enabled"));
}

TEST_F(UserDefaults, UpdateDictionaryWithExpiration) {
  const double t0 = now();
  const struct {
    const char* name;
    std::optional<Value> stored;  // under "key" before the update
    double secondsLater;          // clock moves this far after t0 before updating
    ValueDictionary update;
    float expiration;
    // Only entries that differ from the stored ones are returned. The whole update is returned
    // when the stored data is missing, expired or not a dictionary.
    ValueDictionary changes;           // answered
    std::optional<Value> storedAfter;  // "_ts" checked separately
    bool written;
  } cases[] = {
      {"nothing stored", std::nullopt, 0, {{"a", 1}}, 0, {{"a", 1}}, Value(ValueDictionary{{"a", 1}}), true},
      {"same values, no expiration",
       Value(ValueDictionary{{"a", 1}, {"_ts", t0}}),
       5,
       {{"a", 1}},
       0,
       {},
       Value(ValueDictionary{{"a", 1}}),
       false},
      {"one value changed",
       Value(ValueDictionary{{"a", 1}, {"b", 2}, {"_ts", t0}}),
       1,
       {{"a", 1}, {"b", 3}},
       0,
       {{"b", 3}},
       Value(ValueDictionary{{"a", 1}, {"b", 3}}),
       true},
      {"absent entries stay",
       Value(ValueDictionary{{"a", 1}, {"b", 2}, {"_ts", t0}}),
       1,
       {{"b", 5}},
       0,
       {{"b", 5}},
       Value(ValueDictionary{{"a", 1}, {"b", 5}}),
       true},
      {"expired exactly",
       Value(ValueDictionary{{"a", 1}, {"_ts", t0}}),
       10,
       {{"a", 1}},
       10,
       {{"a", 1}},
       Value(ValueDictionary{{"a", 1}}),
       true},
      {"not yet expired",
       Value(ValueDictionary{{"a", 1}, {"_ts", t0}}),
       9.5,
       {{"a", 1}},
       10,
       {},
       Value(ValueDictionary{{"a", 1}}),
       false},
      {"stamp in the future",
       Value(ValueDictionary{{"a", 1}, {"_ts", t0 + 20}}),
       0,
       {{"a", 1}},
       10,
       {{"a", 1}},
       Value(ValueDictionary{{"a", 1}}),
       true},
      {"no stamp never expires",
       Value(ValueDictionary{{"a", 1}}),
       100,
       {{"a", 1}},
       10,
       {},
       Value(ValueDictionary{{"a", 1}}),
       false},
      {"other integer kind is equal",
       Value(ValueDictionary{{"a", 1u}, {"_ts", t0}}),
       1,
       {{"a", 1}},
       0,
       {},
       Value(ValueDictionary{{"a", 1u}}),
       false},
      {"stored value is not a dictionary",
       Value("text"),
       1,
       {{"a", 1}},
       0,
       {{"a", 1}},
       Value(ValueDictionary{{"a", 1}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the clock at the same start, so secondsLater is measured from that start,
    // and the store is emptied before seeding.
    clock.set(platform::ManualClock::defaultStart());
    store->removeObjectForKey("key");
    if (c.stored) store->setObject(*c.stored, "key");
    clock.advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(c.secondsLater)));
    const auto before = store->objectForKey("key");

    EXPECT_EQ(defaults->updateDictionary(c.update, "key", c.expiration), c.changes);

    const auto after = store->dictionaryForKey("key");
    // A dictionary must come back whenever the case expects a stored result.
    ASSERT_TRUE(after || !c.storedAfter);
    if (!c.written) {
      // Cases that do not write must leave the raw object byte-for-byte unchanged, stamp included.
      EXPECT_EQ(store->objectForKey("key"), before);  // "_ts" untouched
      continue;
    }
    ValueDictionary withoutStamp = *after;
    ASSERT_EQ(withoutStamp.count("_ts"), 1u);
    // A written stamp equals the clock's time at the update, for example t0 + 10 in "expired
    // exactly". The stamp is then erased so the remaining entries can be compared.
    EXPECT_DOUBLE_EQ(*withoutStamp["_ts"].asDouble(), now());
    withoutStamp.erase("_ts");
    EXPECT_EQ(Value(withoutStamp), *c.storedAfter);
  }
}

TEST_F(UserDefaults, TimestampIsSecondsSince2001) {
  // The clock is one day past the reference instant, so the stamp reads 86400.0.
  clock.set(platform::WallTime(std::chrono::seconds(978307200 + 86400)));  // 2001-01-02 UTC
  defaults->updateDictionary({{"a", 1}}, "key");
  EXPECT_EQ(store->dictionaryForKey("key")->at("_ts"), Value(86400.0));
}

TEST_F(UserDefaults, UpdateObjectKeepsTheValueUnderV) {
  // The value is wrapped as {"v": value, "_ts": stamp}.
  EXPECT_TRUE(defaults->updateObject("s1", "sessionKey"));
  const auto stamped = store->dictionaryForKey("sessionKey");
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->at("v"), Value("s1"));
  clock.advance(std::chrono::seconds(3));
  // Only 3 seconds have passed, less than the expiration of 5, and the value is unchanged, so
  // false is returned and nothing is written.
  EXPECT_FALSE(defaults->updateObject("s1", "sessionKey", 5));
  EXPECT_EQ(store->dictionaryForKey("sessionKey"), stamped);  // nothing written
  EXPECT_TRUE(defaults->updateObject("s2", "sessionKey"));
  clock.advance(std::chrono::seconds(5));
  // The "s2" stamp was written at second 3. At second 8 exactly 5 seconds have passed, which
  // counts as expired, so the same value is reported as changed.
  EXPECT_TRUE(defaults->updateObject("s2", "sessionKey", 5));  // expired: counts as changed
}

TEST_F(UserDefaults, UpdatesAreLoggedAtVerboseAndDebug) {
  defaults->updateDictionary({{"a", "x/y"}}, "key");
  ASSERT_EQ(logLines.size(), 2u);
  // The level is printed as a number. The first line shows the stored value before the update,
  // null here.
  EXPECT_EQ(logLines[0], "2 Settings:store[key]=(null)");
  // The second line is the JSON of the update, with the slash left unescaped.
  EXPECT_EQ(logLines[1], R"(3 Settings:update[key]={"a":"x/y"})");
}

}  // namespace
