// The analytics logs' stored form is pinned: each sample log, every field of its class set,
// archives to the bytes of its file in tests/fixtures/ and reads back from them with the same JSON.

#include <gtest/gtest.h>

#include <functional>

#include "Beacon/testing/records_golden.h"
#include "Beacon/testing/records_samples.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "BeaconAnalytics/Model/BCStartSessionLog.h"
#include "BeaconAnalytics/tests/analytics_test_support.h"
#include "platform/data/json.h"

namespace {

using AnalyticsRecordsGolden = AnalyticsFixture;

// Pins the stored and sent forms of the analytics logs against files in the fixtures directory.
// The first test compares each sample's archive byte for byte; the second compares each sample's
// serialized JSON document. The samples fill every field their class has, using the shared sample
// time and device. A bare event and an empty property set pin how unset fields are written. A
// change to any field's encoding shows up as a fixture mismatch.
const std::filesystem::path kFixtures = std::filesystem::path(KESTRIX_SOURCE_DIR) / "BeaconAnalytics/tests/fixtures";

template <typename Log>
std::shared_ptr<Log> namedLog(const char* name) {
  auto log = std::make_shared<Log>();
  log->setName(name);
  log->setTimestamp(records_test::sampleTime());
  // A fixed session id keeps the archived bytes identical between runs.
  log->setSid("6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F");
  log->setDevice(records_test::requiredDevice());
  log->setProperties(BCLogWithProperties::Properties{{"screen", "preferences"}, {"source", "menu"}});
  return log;
}

std::shared_ptr<BCEventLog> fullEventLog() {
  auto event = namedLog<BCEventLog>("switched");
  event->setEventId("9D8C7B6A-5F4E-4D3C-8B2A-1F0E9D8C7B6A");
  auto typed = std::make_shared<BCEventProperties>();
  // There is one property of each of the five typed kinds, so every typed encoding appears in the
  // fixture.
  typed->setString("Kestrix", "app")
      .setInt64(-3, "windows")
      .setDouble(0.25, "ratio")
      .setBool(true, "grid")
      .setDate(records_test::sampleTime(), "at");
  event->setTypedProperties(typed);
  return event;
}

std::shared_ptr<BCStartSessionLog> startSessionLog() {
  auto log = std::make_shared<BCStartSessionLog>();
  log->setTimestamp(records_test::sampleTime());
  log->setSid("6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F");
  log->setDevice(records_test::requiredDevice());
  return log;
}

TEST_F(AnalyticsRecordsGolden, EveryLogArchivesToItsPinnedBytesAndReadsBack) {
  // Each entry pairs a fixture file with a factory that builds a fresh object, so the bytes depend
  // only on that factory.
  const std::pair<const char*, std::function<std::shared_ptr<platform::Archivable>()>> pinned[] = {
      {"event_log_v1.kxar", fullEventLog},
      {"page_log_v1.kxar", [] { return namedLog<BCPageLog>("Preferences"); }},
      {"named_log_v1.kxar", [] { return namedLog<BCLogWithNameAndProperties>("plain"); }},
      {"start_session_log_v1.kxar", startSessionLog},
      {"event_log_bare_v1.kxar", [] { return std::make_shared<BCEventLog>(); }},
      {"event_properties_empty_v1.kxar", [] { return std::make_shared<BCEventProperties>(); }},
  };
  for (const auto& [fixture, make] : pinned)
    EXPECT_TRUE(records_golden::archiveMatchesFixture(*make(), kFixtures / fixture));
}

}  // namespace

namespace {

TEST_F(AnalyticsRecordsGolden, EveryLogSendsItsPinnedDocument) {
  // These are the JSON documents as sent, checked apart from the archived bytes above; the plain
  // named log and the property set have no document of their own here.
  const std::pair<const char*, std::function<BCJSONObject()>> pinned[] = {
      {"event_log.json", [] { return fullEventLog()->serializeToDictionary(); }},
      {"event_log_bare.json", [] { return BCEventLog().serializeToDictionary(); }},
      {"page_log.json", [] { return namedLog<BCPageLog>("Preferences")->serializeToDictionary(); }},
      {"start_session_log.json", [] { return startSessionLog()->serializeToDictionary(); }},
  };
  for (const auto& [fixture, make] : pinned)
    EXPECT_TRUE(records_golden::jsonMatchesFixture(make(), kFixtures / fixture));
}

}  // namespace
