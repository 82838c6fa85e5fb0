// The event model: the common-schema conversion of typed properties (data and metadata trees,
// conflicts, baseType/baseData), JSON, archiving through the store's archive, equality.
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "BeaconAnalytics/tests/analytics_test_support.h"
#include "platform/data/json.h"

namespace {

using AnalyticsModelTest = AnalyticsFixture;

// Checks how an event's typed properties become a common-schema log. Dotted keys turn into nested
// data objects, and number and date leaves get a type id in a parallel metadata tree under "f"
// keys. Conflicting keys and misuse of baseType or baseData are dropped with a warning, and
// nesting deeper than 16 levels drops everything. eventWith builds a fixed event around a property
// set, and convert runs the conversion and returns the two trees as text. The last tests cover
// JSON output, the archive round trip and which fields isEqual compares.
std::shared_ptr<BCEventLog> eventWith(std::shared_ptr<BCEventProperties> props) {
  auto event = std::make_shared<BCEventLog>();
  event->setName("converted");
  event->setEventId("E");
  event->setTimestamp(platform::Date(std::chrono::seconds(1'800'000'000)));
  event->setTypedProperties(std::move(props));
  return event;
}

// The data and the metadata of the event's common-schema log, as JSON text ("-" for none).
std::pair<std::string, std::string> convert(const std::shared_ptr<BCEventLog>& event) {
  // The token's part before the dash becomes the iKey, so "tenant-token" gives "o:tenant" as
  // checked below.
  auto cs = event->toCommonSchemaLogForTargetToken("tenant-token", 1);
  const auto json = cs->serializeToDictionary();
  // A missing tree comes back as "-" so that a test can tell "none" apart from an empty object
  // such as {}.
  std::string data = json.contains("data") ? json["data"].dump() : "-";
  std::string metadata = "-";
  if (json.contains("ext") && json["ext"].contains("metadata")) metadata = json["ext"]["metadata"].dump();
  return {data, metadata};
}

}  // namespace

TEST_F(AnalyticsModelTest, WorkedExampleGivesNestedDataAndTypeIds) {
  auto props = std::make_shared<BCEventProperties>();
  props->setInt64(5, "a.b").setString("x", "a.c").setDouble(1.5, "t");
  auto [data, metadata] = convert(eventWith(props));
  EXPECT_EQ(nlohmann::json::parse(data), nlohmann::json::parse(R"({"a": {"b": 5, "c": "x"}, "t": 1.5})"));
  // Worked example: "a.b" (int64) gives id 4 at f.a.f.b and "t" (double) gives 6 at f.t. "a.c" is
  // a string and adds nothing, so the metadata mirrors the data only where a leaf carries an id.
  EXPECT_EQ(nlohmann::json::parse(metadata), nlohmann::json::parse(R"({"f": {"a": {"f": {"b": 4}}, "t": 6}})"));
  auto cs = eventWith(props)->toCommonSchemaLogForTargetToken("tenant-token", 1);
  EXPECT_EQ(cs->name(), "converted");
  EXPECT_EQ(cs->iKey(), "o:tenant");
}

TEST_F(AnalyticsModelTest, ConversionCases) {
  const platform::Date date(std::chrono::milliseconds(1'800'000'000'123));
  struct Case {
    const char* what;
    std::function<void(BCEventProperties&)> fill;
    const char* data;
    const char* metadata;
    const char* warning;
  };
  // Each row gives the setup, the expected data and metadata ("-" for none) and an optional
  // warning. "too deep" has 17 dotted segments, one more than the 16 allowed.
  const Case cases[] = {
      {"deep", [](auto& p) { p.setInt64(7, "a.b.c"); }, R"({"a":{"b":{"c":7}}})",
       R"({"f":{"a":{"f":{"b":{"f":{"c":4}}}}}})", nullptr},
      {"text and truth only", [](auto& p) { p.setString("v", "s").setBool(true, "b"); }, R"({"b":true,"s":"v"})", "-",
       nullptr},
      {"date", [&](auto& p) { p.setDate(date, "d"); }, R"({"d":"2027-01-15T08:00:00.123Z"})", R"({"f":{"d":9}})",
       nullptr},
      {"leaf blocks a path", [](auto& p) { p.setString("v", "a").setInt64(1, "a.b"); }, R"({"a":"v"})", "-",
       "Property key 'b' already has a value, choosing one."},
      {"blocked insert keeps an earlier f map",
       // Key order: a.y, b.y, b.y.z.
       [](auto& p) { p.setInt64(1, "a.y").setString("s", "b.y").setInt64(2, "b.y.z"); },
       R"({"a":{"y":1},"b":{"y":"s"}})", R"({"f":{"a":{"f":{"y":4}},"b":{}}})",
       "Property key 'z' already has a value, choosing one."},
      {"base pair", [](auto& p) { p.setString("T", "baseType").setString("v", "baseData.k"); },
       R"({"baseType":"T","baseData":{"k":"v"}})", "-", nullptr},
      {"baseType alone", [](auto& p) { p.setString("T", "baseType").setString("v", "k"); }, R"({"k":"v"})", "-",
       "baseType was set but baseData is missing."},
      {"baseData without baseType", [](auto& p) { p.setString("v", "baseData.k").setInt64(1, "n"); }, R"({"n":1})",
       R"({"f":{"n":4}})", "baseData was set but baseType is missing or invalid."},
      {"baseType object", [](auto& p) { p.setString("v", "baseType.x"); }, "-", "-", "baseType must not be an object."},
      {"baseData leaf", [](auto& p) { p.setString("v", "baseData").setString("T", "baseType"); }, "-", "-",
       "baseType was set but baseData is missing."},
      {"too deep", [](auto& p) { p.setInt64(1, "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q"); }, "-", "-",
       "is nested deeper than 16 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's log collects messages for the whole test; clearing it per case makes each
    // expected warning count exactly once, for its own case.
    log.clear();
    auto props = std::make_shared<BCEventProperties>();
    c.fill(*props);
    auto [data, metadata] = convert(eventWith(props));
    // When the whole output is dropped, as in the "too deep" and "baseType object" cases, it must
    // show as "-", not as an empty object.
    if (std::string(c.data) == "-") {
      EXPECT_EQ(data, "-");
    } else {
      EXPECT_EQ(nlohmann::json::parse(data), nlohmann::json::parse(c.data)) << data;
    }
    if (std::string(c.metadata) == "-") {
      EXPECT_EQ(metadata, "-");
    } else {
      EXPECT_EQ(nlohmann::json::parse(metadata), nlohmann::json::parse(c.metadata)) << metadata;
    }
    if (c.warning) {
      // Cases whose warning is null leave the log unchecked.
      EXPECT_EQ(log.count(c.warning), 1) << log.dump();
    }
  }
}

TEST_F(AnalyticsModelTest, ReconciliationEditsTheEventOnceAndIsIdempotent) {
  auto props = std::make_shared<BCEventProperties>();
  props->setString("T", "baseType");
  auto event = eventWith(props);
  // Conversion edits the caller's set: the lone baseType is removed, so the warning fires only on
  // this first run.
  convert(event);
  EXPECT_EQ(props->propertyForKey("baseType"), nullptr);
  // The second run sees an empty set, so it emits no data tree and logs no second warning.
  auto second = convert(event);
  EXPECT_EQ(log.count("baseType was set but baseData is missing."), 1);
  EXPECT_EQ(second.first, "-");
}

TEST_F(AnalyticsModelTest, JsonArchiveValidityAndEquality) {
  auto props = std::make_shared<BCEventProperties>();
  props->setString("s", "string")
      .setInt64(-3, "long")
      .setDouble(0.25, "double")
      .setBool(true, "bool")
      .setDate(platform::Date(std::chrono::seconds(0)), "date");
  auto event = eventWith(props);
  // Plain properties give the equality checks below a field that isEqual does compare.
  event->setProperties(BCLogWithProperties::Properties{{"plain", "p"}});
  const auto json = event->serializeToDictionary();
  EXPECT_EQ(json["type"], "event");
  EXPECT_EQ(json["id"], "E");
  EXPECT_EQ(json["name"], "converted");
  EXPECT_EQ(json["typedProperties"].size(), 5u);

  // The round trip goes through the store's own archive; the dynamic cast below checks that the
  // class survives, not just the fields.
  auto bytes = BCStorageArchiveLog(*event);
  ASSERT_TRUE(bytes);
  auto unarchived = BCStorageUnarchiveLog(*bytes);
  ASSERT_TRUE(unarchived) << unarchived.errorMessage();
  auto back = std::dynamic_pointer_cast<BCEventLog>(*unarchived);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isEqual(*event));
  ASSERT_NE(back->typedProperties(), nullptr);
  EXPECT_TRUE(back->typedProperties()->isEqual(*props));
  // The typed set must serialise the same after unarchiving; JSON array equality also pins the
  // property order.
  EXPECT_EQ(back->serializeToDictionary()["typedProperties"], json["typedProperties"]);

  // This event has the same name, id and timestamp as event, but an empty typed set and no plain
  // properties.
  auto other = eventWith(std::make_shared<BCEventProperties>());
  EXPECT_TRUE(other->isEqual(*event) == false);  // the plain properties differ
  other->setProperties(event->properties());
  EXPECT_TRUE(other->isEqual(*event));  // typed properties take no part

  auto page = std::make_shared<BCPageLog>();
  EXPECT_FALSE(page->isEqual(*event));
  auto noId = eventWith(nullptr);
  // An event without an id fails isValid even though its name and timestamp are set.
  noId->setEventId(std::nullopt);
  EXPECT_FALSE(noId->isValid());
}
