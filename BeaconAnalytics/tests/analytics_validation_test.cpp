// Event and page validation: the limits at their boundaries, counted in UTF-16 units, with cuts
// that never split a character, and values that have no JSON form.
#include <cmath>
#include <limits>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTransmissionTarget.h"
#include "BeaconAnalytics/tests/analytics_test_support.h"
#include "platform/text/utf16.h"
#include "platform/data/json.h"

namespace {

using AnalyticsValidationTest = AnalyticsFixture;

// Four bytes in UTF-8 but two units in UTF-16, so a cut made by byte count would not agree with
// one made by unit count.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// ASCII only, so n bytes are also n UTF-16 units.
std::string units(std::size_t n) { return std::string(n, 'a'); }

}  // namespace

TEST_F(AnalyticsValidationTest, NameLimitIs256Units) {
  struct Case {
    std::string name;
    std::optional<std::size_t> keptUnits;
    int warnings;
  };
  const Case cases[] = {
      {units(256), 256, 0},
      {units(257), 256, 1},
      // The emoji would straddle unit 256: it is left out whole.
      {units(255) + kEmoji, 255, 1},
      {units(254) + kEmoji, 256, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    log.clear();
    auto name = BCAnalytics::validateEventName(c.name, "event");
    EXPECT_EQ(log.count("name length cannot be longer than 256 characters"), c.warnings);
    if (!c.keptUnits) {
      EXPECT_EQ(name, std::nullopt);
      EXPECT_EQ(log.count("event name cannot be null or empty", BCLogLevelError), 1);
      continue;
    }
    ASSERT_TRUE(name);
    EXPECT_EQ(platform::utf16Length(*name), *c.keptUnits);
    EXPECT_TRUE(platform::isValidUtf8(*name));
    // Whatever is kept must be a byte prefix of the input, so the name is cut and never rewritten.
    EXPECT_EQ(c.name.compare(0, name->size(), *name), 0);
  }
}

TEST_F(AnalyticsValidationTest, TypedPropertyCountLimitIs20) {
  for (int n : {20, 21}) {
    SCOPED_TRACE(n);
    log.clear();
    BCEventProperties props;
    for (int i = 0; i < n; ++i) props.setInt64(i, "key" + std::to_string(100 + i));
    auto validated = BCAnalytics::validateBeaconEventProperties(props);
    EXPECT_EQ(validated->count(), 20u);
    // Both 20 and 21 properties validate to 20; only the 21st entry triggers the warning.
    EXPECT_EQ(log.count("Typed properties cannot contain more than 20 items."), n == 21 ? 1 : 0);
  }
}

TEST_F(AnalyticsValidationTest, KeyAndStringValueLimitIs125Units) {
  struct Case {
    std::string text;
    std::size_t keptUnits;
    bool warns;
  };
  const Case cases[] = {
      {units(125), 125, false},
      {units(126), 125, true},
      {units(124) + kEmoji, 124, true},  // 126 units; the pair straddles 125
      {units(123) + kEmoji, 125, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    log.clear();
    BCEventProperties props;
    props.setString(c.text, c.text);
    auto validated = BCAnalytics::validateBeaconEventProperties(props);
    ASSERT_EQ(validated->count(), 1u);
    // Exactly one property was set, so the first entry in the map is that one.
    auto property = std::dynamic_pointer_cast<BCStringTypedProperty>(validated->properties().begin()->second);
    ASSERT_NE(property, nullptr);
    EXPECT_EQ(platform::utf16Length(*property->name()), c.keptUnits);
    EXPECT_EQ(platform::utf16Length(*property->value()), c.keptUnits);
    EXPECT_TRUE(platform::isValidUtf8(*property->name()));
    EXPECT_TRUE(platform::isValidUtf8(*property->value()));
    EXPECT_EQ(log.count("key length cannot exceed 125 characters"), c.warns ? 1 : 0);
    EXPECT_EQ(log.count("Typed property value length cannot exceed 125 characters"), c.warns ? 1 : 0);
  }
}

TEST_F(AnalyticsValidationTest, KeysThatShareTheirFirst125UnitsBecomeOneEntry) {
  BCEventProperties props;
  props.setString("x", units(125) + "1").setString("y", units(125) + "2");
  // Both keys cut to the same 125 units, so validation keeps a single entry under that key.
  EXPECT_EQ(BCAnalytics::validateBeaconEventProperties(props)->count(), 1u);
}

TEST_F(AnalyticsValidationTest, NonFiniteDoublesNeverReachTheJson) {
  BCEventProperties props;
  // The NaN is refused at the setter with an error, so the earlier 1.5 under the same key stays.
  props.setDouble(1.5, "kept").setDouble(std::nan(""), "kept");  // refused, the earlier stays
  EXPECT_EQ(log.count("Double value for property 'kept' must be finite", BCLogLevelError), 1);
  auto kept = std::dynamic_pointer_cast<BCDoubleTypedProperty>(props.propertyForKey("kept"));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->value(), 1.5);

  // Built directly, past the setter.
  auto infinite = std::make_shared<BCDoubleTypedProperty>();
  infinite->setName("inf");
  infinite->setValue(std::numeric_limits<double>::infinity());
  auto map = props.properties();
  map["inf"] = infinite;
  props.setProperties(map);
  // The serialiser drops the non-finite property, so only "kept" is written and no null appears in
  // the JSON.
  EXPECT_EQ(props.serializeToArray().size(), 1u);  // the serialiser leaves it out
  EXPECT_EQ(BCAnalytics::validateBeaconEventProperties(props)->count(), 1u);
  EXPECT_EQ(props.serializeToArray().dump().find("null"), std::string::npos);

  // Nor the common-schema data of a target's event.
  auto event = std::make_shared<BCEventLog>();
  event->setTimestamp(now());
  event->setTypedProperties(std::make_shared<BCEventProperties>(props));
  // Common-schema conversion for a target token carries over the properties, and again only the
  // finite one appears.
  auto cs = event->toCommonSchemaLogForTargetToken("t-token", 1);
  EXPECT_EQ(cs->serializeToDictionary()["data"].dump(), R"({"kept":1.5})");
}

// The typed-property limits are the service's own: an event a transmission target carries keeps
// every property, keys and string values uncut, and no limit warning is logged; the same event
// without a target is trimmed.
TEST_F(AnalyticsValidationTest, TargetEventsSkipTheTypedPropertyLimits) {
  auto analytics = start();
  auto target = BCAnalytics::classTransmissionTargetForToken("key-token");
  auto props = std::make_shared<BCEventProperties>();
  // Each value is 130 units and each key 133, past the 125-unit limit, across 21 entries, one more
  // than the count limit.
  for (int i = 0; i < 21; ++i) props->setString(units(130), "k" + std::to_string(100 + i) + units(129));
  target->trackEvent("through a target", props);
  auto events = recorder->of("event");
  ASSERT_EQ(events.size(), 1u);
  auto event = std::dynamic_pointer_cast<BCEventLog>(events[0].log);
  ASSERT_TRUE(event->typedProperties());
  EXPECT_EQ(event->typedProperties()->count(), 21u);
  for (const auto& [key, property] : event->typedProperties()->properties()) {
    EXPECT_EQ(key.size(), 133u);
    EXPECT_EQ(std::dynamic_pointer_cast<BCStringTypedProperty>(property)->value()->size(), 130u);
  }
  EXPECT_EQ(log.count("Typed properties cannot contain more than"), 0);
  EXPECT_EQ(log.count("Property value will be truncated"), 0);

  // The same property set without a target goes through the service's validation, so it is cut to
  // 20 entries with a warning.
  BCAnalytics::trackEvent("without a target", props);
  events = recorder->of("event");
  ASSERT_EQ(events.size(), 2u);
  auto plain = std::dynamic_pointer_cast<BCEventLog>(events[1].log);
  ASSERT_TRUE(plain->typedProperties());
  EXPECT_EQ(plain->typedProperties()->count(), 20u);
  EXPECT_EQ(log.count("Typed properties cannot contain more than 20 items"), 1);
}

TEST_F(AnalyticsValidationTest, PlainPropertiesAreTrimmedAtFilterTime) {
  start();
  BCAnalytics::StringProperties props;
  // Plain string properties: 21 entries, each value 126 units, one past the limit.
  for (int i = 0; i < 21; ++i) props["k" + std::to_string(100 + i)] = units(126);
  BCAnalytics::trackPage("page", props);
  // The page log is read back from the database, so the executor must first run the posted storage
  // work.
  executor.runUntilIdle();
  std::shared_ptr<BCPageLog> page;
  for (const auto& l : stored("Analytics"))
    if (auto p = std::dynamic_pointer_cast<BCPageLog>(l)) page = p;
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->properties());
  EXPECT_EQ(page->properties()->size(), 20u);
  // Trimming happens before storage: 20 entries remain, each value cut to 125.
  for (const auto& [key, value] : *page->properties()) EXPECT_EQ(value.size(), 125u);
}
