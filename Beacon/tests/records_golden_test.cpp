// The stored form of every record kind is pinned: each sample record, every field of its class set,
// archives to the bytes of its file in tests/fixtures/ and reads back from them with the same JSON.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>

#include "Beacon/BCStartServiceLog.h"
#include "Beacon/Internals/Model/BCAuthTokenInfo.h"
#include "Beacon/Internals/Model/BCHistoryInfo.h"
#include "Beacon/testing/records_golden.h"
#include "Beacon/testing/records_samples.h"
#include "platform/data/json.h"
#include "records_test_support.h"

namespace records_test {
namespace {

// The fixtures are found from the source tree named by KESTRIX_SOURCE_DIR rather than from the
// working directory, so the test reads the checked-in files wherever it runs.
const std::filesystem::path kFixtures = std::filesystem::path(KESTRIX_SOURCE_DIR) / "Beacon/tests/fixtures";

// One pinned case: the fixture's file name under kFixtures and a factory that builds a fresh
// record on each call. std::function lets lambdas, the plain function bareLog and the
// typedProperty factories share one table.
struct PinnedRecord {
  const char* fixture;
  std::function<std::shared_ptr<platform::Archivable>()> make;
};

// A base log with only its type set, so the archive of a log whose other fields are all absent is
// pinned too.
std::shared_ptr<platform::Archivable> bareLog() {
  auto log = std::make_shared<BCAbstractLog>();
  log->setType("startService");
  return log;
}

// Returns a factory rather than a property, so each table entry can rebuild its record on demand.
// The name pointer and value are copied into the lambda, so the name must outlive it, which holds
// for the string literals passed here.
template <typename Property, typename Value>
std::function<std::shared_ptr<platform::Archivable>()> typedProperty(const char* name, Value value) {
  return [name, value] {
    auto property = std::make_shared<Property>();
    property->setName(name);
    property->setValue(value);
    return property;
  };
}

// Shared by both tables, so the archive fixture and the JSON fixture describe the same record: the
// sample time, the required-fields device and two service names.
std::shared_ptr<BCStartServiceLog> startServiceLog() {
  auto log = std::make_shared<BCStartServiceLog>();
  log->setTimestamp(sampleTime());
  log->setDevice(requiredDevice());
  log->setServices(std::vector<std::string>{"Analytics", "Crashes"});
  return log;
}

// A common-schema log with the least set: no flags, every extension present but empty, a sequence
// of 0, and an empty data dictionary.
std::shared_ptr<BCCommonSchemaLog> bareCommonSchemaLog() {
  auto log = std::make_shared<BCCommonSchemaLog>();
  log->setVer("3.0");
  log->setName("bare");
  log->setTimestamp(sampleTime());
  auto ext = std::make_shared<BCCSExtensions>();
  ext->setMetadataExt(std::make_shared<BCMetadataExtension>());
  ext->setProtocolExt(std::make_shared<BCProtocolExtension>());
  ext->setUserExt(std::make_shared<BCUserExtension>());
  ext->setDeviceExt(std::make_shared<BCDeviceExtension>());
  ext->setOsExt(std::make_shared<BCOSExtension>());
  ext->setAppExt(std::make_shared<BCAppExtension>());
  ext->setNetExt(std::make_shared<BCNetExtension>());
  auto sdk = std::make_shared<BCSDKExtension>();
  sdk->setLibVer("beacon.macos-2.5.1");
  ext->setSdkExt(sdk);
  ext->setLocExt(std::make_shared<BCLocExtension>());
  log->setExt(ext);
  auto data = std::make_shared<BCCSData>();
  data->setProperties(platform::ValueDictionary{});
  log->setData(data);
  return log;
}

// Each record kind appears in a full form and, where it has one, a bare or default-constructed
// form, so both present and absent fields are pinned. For example, the open auth token leaves
// token, account and end time unset and keeps only the start.
const PinnedRecord kPinned[] = {
    {"wrapper_sdk_v1.kxar",
     [] { return std::make_shared<BCWrapperSdk>("1.2.3", "wrapper/sdk", "9.0", "v7", "Staging", "abc123"); }},
    {"device_required_v1.kxar", [] { return requiredDevice(); }},
    {"device_full_v1.kxar", [] { return fullDevice(); }},
    {"device_empty_v1.kxar", [] { return std::make_shared<BCDevice>(); }},
    {"abstract_log_v1.kxar", [] { return sampleLog(); }},
    {"abstract_log_bare_v1.kxar", bareLog},
    {"log_with_properties_v1.kxar", [] { return sampleLogWithProperties(); }},
    {"start_service_log_v1.kxar", [] { return startServiceLog(); }},
    {"custom_properties_log_v1.kxar", [] { return sampleCustomPropertiesLog(); }},
    {"common_schema_log_v1.kxar", [] { return fullCommonSchemaLog(); }},
    {"typed_property_string_v1.kxar", typedProperty<BCStringTypedProperty>("s", std::string("a/b"))},
    {"typed_property_boolean_v1.kxar", typedProperty<BCBooleanTypedProperty>("b", true)},
    {"typed_property_long_v1.kxar", typedProperty<BCLongTypedProperty>("l", std::numeric_limits<std::int64_t>::min())},
    {"typed_property_double_v1.kxar", typedProperty<BCDoubleTypedProperty>("d", 3.25)},
    {"typed_property_date_time_v1.kxar", typedProperty<BCDateTimeTypedProperty>("t", sampleTime())},
    {"session_history_v1.kxar", [] { return std::make_shared<BCSessionHistoryInfo>(sampleTime(), "S1"); }},
    {"user_id_history_v1.kxar", [] { return std::make_shared<BCUserIdHistoryInfo>(sampleTime(), "c:alice"); }},
    {"device_history_v1.kxar", [] { return std::make_shared<BCDeviceHistoryInfo>(sampleTime(), fullDevice()); }},
    {"auth_token_v1.kxar",
     [] {
       // The end time is one hour after the start, so two distinct times must be stored and read
       // back.
       return std::make_shared<BCAuthTokenInfo>("tok", "acc", sampleTime(), sampleTime() + std::chrono::hours(1));
     }},
    {"auth_token_open_v1.kxar",
     [] { return std::make_shared<BCAuthTokenInfo>(std::nullopt, std::nullopt, sampleTime(), std::nullopt); }},
    {"start_service_log_bare_v1.kxar", [] { return std::make_shared<BCStartServiceLog>(); }},
    {"common_schema_log_bare_v1.kxar", [] { return bareCommonSchemaLog(); }},
    {"typed_property_unnamed_v1.kxar", [] { return std::make_shared<BCBooleanTypedProperty>(); }},
};

// The JSON each record kind sends, pinned as text.
const std::pair<const char*, std::function<BCJSONObject()>> kPinnedJSON[] = {
    {"start_service_log.json", [] { return startServiceLog()->serializeToDictionary(); }},
    {"custom_properties_log.json", [] { return sampleCustomPropertiesLog()->serializeToDictionary(); }},
    {"common_schema_log.json", [] { return fullCommonSchemaLog()->serializeToDictionary(); }},
    {"common_schema_log_bare.json", [] { return bareCommonSchemaLog()->serializeToDictionary(); }},
    {"typed_properties.json",
     [] {
       // All five typed properties go into one array, so a single fixture pins them together. The
       // boolean here is false, while the archive table pins true, so both values are covered.
       BCJSONObject array = BCJSONObject::array();
       for (const auto& make : {typedProperty<BCStringTypedProperty>("s", std::string("a/b")),
                                typedProperty<BCBooleanTypedProperty>("b", false),
                                typedProperty<BCLongTypedProperty>("l", std::numeric_limits<std::int64_t>::min()),
                                typedProperty<BCDoubleTypedProperty>("d", 3.25),
                                typedProperty<BCDateTimeTypedProperty>("t", sampleTime())})
         array.push_back(std::dynamic_pointer_cast<BCTypedProperty>(make())->serializeToDictionary());
       return array;
     }},
};

class RecordsGoldenTest : public TelemetryFixture {
 protected:
  // Runs after the base SetUp, which has already called BCModelClasses::registerAll, and then
  // registers BCStartServiceLog on top of that.
  void SetUp() override {
    TelemetryFixture::SetUp();
    BCStartServiceLog::registerClass();
  }
};

TEST_F(RecordsGoldenTest, EveryRecordArchivesToItsPinnedBytesAndReadsBack) {
  // EXPECT rather than ASSERT, so one mismatching fixture does not stop the remaining fixtures
  // from being checked.
  for (const auto& pinned : kPinned)
    EXPECT_TRUE(records_golden::archiveMatchesFixture(*pinned.make(), kFixtures / pinned.fixture));
}

TEST_F(RecordsGoldenTest, EveryRecordSendsItsPinnedDocument) {
  // Each document is built inside the loop, after SetUp, so every factory runs with the fixture's
  // settings, classes and log capture in place.
  for (const auto& [fixture, make] : kPinnedJSON)
    EXPECT_TRUE(records_golden::jsonMatchesFixture(make(), kFixtures / fixture));
}

}  // namespace
}  // namespace records_test
