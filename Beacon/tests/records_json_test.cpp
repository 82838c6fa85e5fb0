// The JSON of every record kind, read back by an outside parser and compared with the document
// each must produce.

#include <gtest/gtest.h>

#include <limits>

#include "Beacon/Internals/Model/BCLogContainer.h"
#include "records_json_check.h"
#include "Beacon/testing/records_samples.h"
#include "platform/data/json.h"
#include "records_test_support.h"

namespace records_test {
namespace {

// Writes a JSON object as text for the outside parser, with the flag false. The optional result is
// dereferenced directly, since every object passed here is expected to produce text.
std::string text(const BCJSONObject& json) { return *BCWriteJSONText(json, false); }

// Holds exactly the eight fields that the device validity test below requires, so this is the
// least valid device. The line break inside the string does no harm, because the checker compares
// parsed values, not text.
const char* kRequiredDeviceJson = R"({"sdkName":"beacon.macos","sdkVersion":"2.5.1","osName":"Linux",
  "osVersion":"6.1.0","locale":"en_US","timeZoneOffset":-300,"appVersion":"0.1.0","appBuild":"1"})";

// The J delimiter is needed because the osBuild value contains a closing parenthesis followed by a
// quote, which would end a plain raw string.
const char* kFullDeviceJson = R"J({"wrapperSdkVersion":"1.2.3","wrapperSdkName":"wrapper/sdk",
  "wrapperRuntimeVersion":"9.0","liveUpdateReleaseLabel":"v7","liveUpdateDeploymentKey":"Staging",
  "liveUpdatePackageHash":"abc123","sdkName":"beacon.macos","sdkVersion":"2.5.1",
  "model":"ThinkPad X1","oemName":"LENOVO","osName":"Linux","osVersion":"6.1.0",
  "osBuild":"6.1.0-18-amd64; Debian GNU/Linux 12 (bookworm)","osApiLevel":33,"locale":"en_US",
  "timeZoneOffset":-300,"screenSize":"1800x2880","appVersion":"0.1.0","carrierName":"Carrier",
  "carrierCountry":"US","appBuild":"1","appNamespace":"com.kestrix.app"})J";

// The head is an object left open; this appends the device member and the closing brace. For
// example, the head {"type":"event" with device {} gives {"type":"event","device":{}}.
std::string withDevice(const std::string& head, const char* device) { return head + R"(,"device":)" + device + "}"; }

class RecordsJsonTest : public TelemetryFixture {};

// All cases are gathered first and handed to the outside checker in one run, whose output must
// list no failure.
TEST_F(RecordsJsonTest, EveryRecordKindWritesItsGoldenDocument) {
  std::vector<GoldenCase> cases;

  cases.push_back(
      {"device, required fields only", text(requiredDevice()->serializeToDictionary()), kRequiredDeviceJson});
  cases.push_back({"device with wrapper fields", text(fullDevice()->serializeToDictionary()), kFullDeviceJson});
  // The three unset wrapper fields must be left out rather than written as null, since the checker
  // rejects any null. The set values land by constructor position as version, name and deployment
  // key.
  cases.push_back({"wrapper record alone",
                   text(BCWrapperSdk("1", "n", std::nullopt, std::nullopt, "k", std::nullopt).serializeToDictionary()),
                   R"({"wrapperSdkVersion":"1","wrapperSdkName":"n","liveUpdateDeploymentKey":"k"})"});

  // The sid, group and user id all carry slashes, which the checker requires to be written
  // unescaped.
  cases.push_back({"log base", *sampleLog()->serializeLogWithPrettyPrinting(false),
                   withDevice(R"({"type":"startService","timestamp":"2019-08-01T09:15:30.123Z",
                     "sid":"6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F","distributionGroupId":"group/1",
                     "userId":"alice/bob")",
                              kRequiredDeviceJson)});
  BCAbstractLog bare;
  bare.setType("startService");
  // Pretty printing adds only whitespace, which parsing removes, so the same compact expectation
  // holds.
  cases.push_back({"log base, only a type", *bare.serializeLogWithPrettyPrinting(true), R"({"type":"startService"})"});

  cases.push_back({"log with properties", *sampleLogWithProperties()->serializeLogWithPrettyPrinting(false),
                   withDevice(R"({"type":"event","timestamp":"2019-08-01T09:15:30.123Z",
                     "properties":{"path":"/home/a","mode":"fast"})",
                              kFullDeviceJson)});
  // Setting an empty dictionary drops the properties member entirely rather than writing {}.
  auto empty = sampleLogWithProperties();
  empty->setProperties(BCLogWithProperties::Properties{});
  cases.push_back({"log with an empty property dictionary", *empty->serializeLogWithPrettyPrinting(false),
                   withDevice(R"({"type":"event","timestamp":"2019-08-01T09:15:30.123Z")", kFullDeviceJson)});

  BCStringTypedProperty newString;
  // A default-made property writes only its type; the unset name and value are omitted.
  cases.push_back({"new string typed property", text(newString.serializeToDictionary()), R"({"type":"string"})"});
  BCStringTypedProperty string;
  string.setName("s");
  string.setValue("a/b");
  cases.push_back(
      {"string typed property", text(string.serializeToDictionary()), R"({"type":"string","name":"s","value":"a/b"})"});
  BCBooleanTypedProperty boolean;
  // The value is never set, yet it is written as false, so a false boolean is not dropped the way
  // absent fields are.
  boolean.setName("b");
  cases.push_back({"boolean typed property (false is written)", text(boolean.serializeToDictionary()),
                   R"({"type":"boolean","name":"b","value":false})"});
  BCLongTypedProperty longest;
  longest.setName("l");
  // Both int64 ends must come back as exact integers, because the checker's strict type test would
  // fail any value written as a float.
  longest.setValue(std::numeric_limits<std::int64_t>::max());
  cases.push_back({"long typed property at the largest value", text(longest.serializeToDictionary()),
                   R"({"type":"long","name":"l","value":9223372036854775807})"});
  BCLongTypedProperty smallest;
  smallest.setName("l");
  smallest.setValue(std::numeric_limits<std::int64_t>::min());
  cases.push_back({"long typed property at the smallest value", text(smallest.serializeToDictionary()),
                   R"({"type":"long","name":"l","value":-9223372036854775808})"});
  BCDoubleTypedProperty real;
  real.setName("d");
  real.setValue(3.25);
  cases.push_back(
      {"double typed property", text(real.serializeToDictionary()), R"({"type":"double","name":"d","value":3.25})"});
  BCDateTimeTypedProperty date;
  date.setName("t");
  date.setValue(sampleTime());
  cases.push_back({"date-time typed property", text(date.serializeToDictionary()),
                   R"({"type":"dateTime","name":"t","value":"2019-08-01T09:15:30.123Z"})"});

  // Properties form an array that is compared position by position, here in name order, while
  // members inside each object may come in any order. The 42 must be written as an integer and the
  // 2.5 as a float, because the checker compares types, and the clear entry carries no value.
  cases.push_back({"custom properties log", *sampleCustomPropertiesLog()->serializeLogWithPrettyPrinting(false),
                   withDevice(R"({"type":"customProperties","timestamp":"2019-08-01T09:15:30.123Z",
                     "properties":[{"type":"clear","name":"cleared"},
                                   {"type":"number","value":42,"name":"count"},
                                   {"type":"boolean","value":true,"name":"flag"},
                                   {"type":"string","value":"a/b","name":"name"},
                                   {"type":"number","value":2.5,"name":"ratio"},
                                   {"type":"dateTime","value":"2019-08-01T09:15:30.123Z","name":"when"}])",
                              kRequiredDeviceJson)});
  BCCustomPropertiesLog noProperties;
  // Unlike the empty dictionary of a log with properties, an empty custom-properties list is still
  // written, as [].
  noProperties.setProperties(BCCustomProperties::Properties{});
  cases.push_back({"custom properties log with none", text(noProperties.serializeToDictionary()),
                   R"({"type":"customProperties","properties":[]})"});

  // This case is marked ordered, so member order must match exactly at every level. That runs from
  // ver, name, time, iKey, flags, ext and data down to each extension's fields and the data
  // members after baseType and baseData.
  cases.push_back({"common-schema log with every extension",
                   *fullCommonSchemaLog()->serializeLogWithPrettyPrinting(false),
                   R"J({"ver":"3.0","name":"click","time":"2019-08-01T09:15:30.123Z","iKey":"o:target",
                      "flags":1,
                      "ext":{"metadata":{"f":{"count":4}},
                             "protocol":{"ticketKeys":["key1","key2"],"devMake":"LENOVO","devModel":"ThinkPad X1"},
                             "user":{"localId":"c:alice","locale":"en-US"},
                             "device":{"localId":"u:device"},
                             "os":{"name":"Linux","ver":"Version 6.1.0 (Build 6.1.0-18-amd64)"},
                             "app":{"id":"I:com.kestrix.app","ver":"0.1.0","name":"Kestrix","locale":"en",
                                    "userId":"c:alice"},
                             "net":{"provider":"Carrier"},
                             "sdk":{"libVer":"beacon.macos-2.5.1","epoch":"E6C4A7B0-1111-4222-8333-944455556666",
                                    "seq":7,"installId":"A1B2C3D4-E5F6-4789-8ABC-DEF012345678"},
                             "loc":{"tz":"-05:00"}},
                      "data":{"baseType":"Custom","baseData":{"x":1},"a":"fourth","c":"third"}})J",
                   /*ordered=*/true});
  // Extensions that are set but hold nothing are omitted, and so are the log's own unset fields,
  // leaving only an empty ext object.
  BCCommonSchemaLog emptyExtensions;
  emptyExtensions.setExt(std::make_shared<BCCSExtensions>());
  auto ext = emptyExtensions.ext();
  ext->setOsExt(std::make_shared<BCOSExtension>());
  ext->setDeviceExt(std::make_shared<BCDeviceExtension>());
  ext->setSdkExt(std::make_shared<BCSDKExtension>());
  cases.push_back({"common-schema log whose extensions are all empty", text(emptyExtensions.serializeToDictionary()),
                   R"({"ext":{}})"});

  // The container writes its logs under logs in the given order, and its name, batch, does not
  // appear in the document.
  BCLogContainer container("batch", {sampleLog(), sampleLogWithProperties()});
  cases.push_back({"container", *container.serializeLog(),
                   std::string(R"({"logs":[)") +
                       withDevice(R"({"type":"startService","timestamp":"2019-08-01T09:15:30.123Z",
                     "sid":"6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F","distributionGroupId":"group/1",
                     "userId":"alice/bob")",
                                  kRequiredDeviceJson) +
                       "," +
                       withDevice(R"({"type":"event","timestamp":"2019-08-01T09:15:30.123Z",
                     "properties":{"path":"/home/a","mode":"fast"})",
                                  kFullDeviceJson) +
                       "]}",
                   /*ordered=*/false});

  expectGolden(cases, folder());
}

TEST_F(RecordsJsonTest, ContainerWithTextThatIsNotUtf8IsInvalidAndHasNoBody) {
  auto broken = sampleLog();
  // Five bytes that are not valid UTF-8, as the test's name states. One such log makes the whole
  // container invalid, leaves it with no body, logs an error, and leaves the log itself with no
  // text.
  broken->setUserId(std::string("bad\xC3\x28", 5));
  BCLogContainer container("batch", {sampleLog(), broken});
  EXPECT_FALSE(container.isValid());
  EXPECT_FALSE(container.serializeLog().has_value());
  EXPECT_TRUE(logged(BCLogLevelError, "Couldn't serialize log container to json: "));
  EXPECT_FALSE(broken->serializeLogWithPrettyPrinting(false).has_value());
}

// A container is valid only with at least one log, no null entry and every log valid. A single log
// with appBuild cleared spoils an otherwise valid batch.
TEST_F(RecordsJsonTest, ContainerValidity) {
  auto invalid = sampleLog();
  invalid->device()->setAppBuild(std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<BCLog>> logs;
    bool valid;
  } cases[] = {
      {"no logs", {}, false},
      {"valid logs", {sampleLog(), sampleLogWithProperties()}, true},
      {"one invalid log among valid ones", {sampleLog(), invalid, sampleLog()}, false},
      {"a null log", {sampleLog(), nullptr}, false},
  };
  // A new container is built per case, and c.name labels whichever case fails.
  for (const auto& c : cases) EXPECT_EQ(BCLogContainer("b", c.logs).isValid(), c.valid) << c.name;
}

TEST_F(RecordsJsonTest, LogValidityNeedsTypeTimestampAndAValidDevice) {
  auto log = sampleLog();
  EXPECT_TRUE(log->isValid());
  // The device is reached through the log, so clearing its appBuild changes the log's own device
  // and makes the log invalid.
  log->device()->setAppBuild(std::nullopt);
  EXPECT_FALSE(log->isValid()) << "a device without appBuild makes the log invalid";
  // With no device at all, the log is likewise invalid.
  log->setDevice(nullptr);
  EXPECT_FALSE(log->isValid());
  auto untyped = sampleLog();
  untyped->setType(std::nullopt);
  EXPECT_FALSE(untyped->isValid());
  auto untimed = sampleLog();
  untimed->setTimestamp(std::nullopt);
  EXPECT_FALSE(untimed->isValid());
}

TEST_F(RecordsJsonTest, DeviceValidityNeedsEachOfTheEightRequiredFields) {
  using Clear = void (*)(BCDevice&);
  // Each entry clears exactly one of the eight required fields.
  Clear clears[] = {
      [](BCDevice& d) { d.setSdkName(std::nullopt); },    [](BCDevice& d) { d.setSdkVersion(std::nullopt); },
      [](BCDevice& d) { d.setOsName(std::nullopt); },     [](BCDevice& d) { d.setOsVersion(std::nullopt); },
      [](BCDevice& d) { d.setLocale(std::nullopt); },     [](BCDevice& d) { d.setTimeZoneOffset(std::nullopt); },
      [](BCDevice& d) { d.setAppVersion(std::nullopt); }, [](BCDevice& d) { d.setAppBuild(std::nullopt); },
  };
  EXPECT_TRUE(requiredDevice()->isValid());
  for (auto clear : clears) {
    // A fresh full device per clear, so exactly one required field is missing on each pass.
    auto device = fullDevice();
    clear(*device);
    EXPECT_FALSE(device->isValid());
  }
}

TEST_F(RecordsJsonTest, EqualityRules) {
  auto a = sampleLog();
  auto b = sampleLog();
  // isEqual ignores transmission target tokens but compares the tag.
  a->addTransmissionTargetToken("t1");
  EXPECT_TRUE(a->isEqual(*b)) << "tokens take no part";
  b->setTag(std::make_shared<int>(1));
  EXPECT_FALSE(a->isEqual(*b)) << "the tag does";

  auto d1 = fullDevice();
  auto d2 = fullDevice();
  EXPECT_TRUE(d1->isEqual(*d2));
  // A difference in a single wrapper field is enough to make two devices unequal.
  d2->setLiveUpdatePackageHash("other");
  EXPECT_FALSE(d1->isEqual(*d2)) << "devices differing only in a wrapper field";

  BCLongTypedProperty x, y;
  x.setName("one");
  y.setName("two");
  x.setValue(5);
  y.setValue(5);
  // Typed property equality ignores names: properties named one and two, both holding 5, compare
  // equal.
  EXPECT_TRUE(x == y) << "names take no part";
  BCBooleanTypedProperty flag;
  BCStringTypedProperty string;
  flag.setName("same");
  string.setName("same");
  // Properties of different kinds differ even with the same name and default values. Both
  // directions are checked, so neither operator== treats the other kind as a match.
  EXPECT_FALSE(flag == string);
  EXPECT_FALSE(string == flag);
}

TEST_F(RecordsJsonTest, TransmissionTargetTokenSnapshotsNeverChange) {
  BCAbstractLog log;
  log.addTransmissionTargetToken("a");
  // The returned set is a copy, so later additions leave it at {a}. Adding a again is not counted
  // twice, since the set keeps one of each token.
  auto snapshot = log.transmissionTargetTokens();
  log.addTransmissionTargetToken("b");
  log.addTransmissionTargetToken("a");
  EXPECT_EQ(snapshot, (std::set<std::string>{"a"}));
  EXPECT_EQ(log.transmissionTargetTokens(), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace records_test
