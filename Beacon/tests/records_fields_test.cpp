// A record's fields are described once, and the pinned files judge the description: leaving any
// field out of a record's table changes the archive it writes, which its pinned file refuses, even
// though a round trip judged by the same table would still pass.

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "Beacon/BCStartServiceLog.h"
#include "Beacon/Internals/Model/BCAuthTokenInfo.h"
#include "Beacon/Internals/Model/BCHistoryInfo.h"
#include "Beacon/testing/records_golden.h"
#include "Beacon/testing/records_samples.h"
#include "platform/data/json.h"
#include "records_test_support.h"

namespace records_test {
namespace {

// KESTRIX_SOURCE_DIR must be defined at compile time; the pinned archives and JSON documents are
// read from this folder.
const std::filesystem::path kPinnedFiles = std::filesystem::path(KESTRIX_SOURCE_DIR) / "Beacon/tests/fixtures";

// Copies every field except the one with the given key, and expects exactly one field to have been
// dropped.
template <typename Record>
std::vector<BCField<Record>> tableWithout(BCFields<Record> fields, const char* key) {
  std::vector<BCField<Record>> rest;
  for (const auto& field : fields)
    if (std::string(field.key) != key) rest.push_back(field);
  EXPECT_EQ(rest.size() + 1, fields.size()) << key;
  return rest;
}

// Writes the entries of a device's BCWrapperSdk base, which its own field table does not cover.
// noBase is the equivalent for records whose base contributes nothing here.
void wrapperEntries(const BCDevice& device, platform::KeyedArchiver& out) { device.BCWrapperSdk::encode(out); }
void noBase(const BCAbstractLog&, platform::KeyedArchiver&) {}

class RecordsFieldsTest : public TelemetryFixture {};

// Builds a device archive that leaves out osName. It decodes fine, and compared by the table minus
// osName, plus the wrapper base, the copy looks equal. The full isEqual, the pinned archive and
// the pinned JSON all detect the loss.
TEST_F(RecordsFieldsTest, ARoundTripJudgedByTheSameTableMissesAFieldLeftOutButThePinnedFileDoesNot) {
  const auto device = fullDevice();
  const auto fields = BCDevice::fields();
  std::size_t osName = 0;
  while (std::string(fields[osName].key) != "osName") ++osName;
  // The last argument is the index of the field to leave out; osName's index is found by the loop
  // above.
  records_golden::RecordWithFieldLeftOut<BCDevice> leftOut(*device, wrapperEntries, fields, osName);

  // The old judge: written and read back through the one description, compared by it.
  auto bytes = platform::KeyedArchiver::archive(leftOut);
  ASSERT_TRUE(bytes.ok());
  auto back = platform::KeyedUnarchiver::unarchive<BCDevice>(*bytes);
  ASSERT_TRUE(back.ok()) << back.errorMessage();
  const auto rest = tableWithout(fields, "osName");
  EXPECT_TRUE((*back)->BCWrapperSdk::isEqual(*device) && BCFieldsEqual(BCFields<BCDevice>(rest), **back, *device))
      << "compared without the field, the copy looks whole";
  EXPECT_FALSE((*back)->isEqual(*device)) << "the copy has lost the operating system's name";

  // The pinned file and the golden JSON notice.
  EXPECT_FALSE(records_golden::archiveMatchesFixture(leftOut, kPinnedFiles / "device_full_v1.kxar"));
  const auto json =
      records_golden::jsonWithFieldLeftOut(*device, device->BCWrapperSdk::serializeToDictionary(), fields, osName);
  EXPECT_NE(json, device->serializeToDictionary());
  EXPECT_FALSE(json.contains("osName"));
}

TEST_F(RecordsFieldsTest, EveryFieldLeftOutOfADescriptionFailsThePinnedFile) {
  const auto device = fullDevice();
  // An index equal to the table's size matches no field, so nothing is left out and the archive
  // must equal the pinned file.
  EXPECT_TRUE(
      records_golden::archiveMatchesFixture(records_golden::RecordWithFieldLeftOut<BCDevice>(
                                                *device, wrapperEntries, BCDevice::fields(), BCDevice::fields().size()),
                                            kPinnedFiles / "device_full_v1.kxar"))
      << "with nothing left out, the archive is the pinned one";
  // The result lists the fields whose omission the pinned file would not detect, and the test
  // requires that list to be empty.
  EXPECT_THAT(records_golden::fieldsTheFixtureMisses<BCDevice>(*device, wrapperEntries, BCDevice::fields(),
                                                               kPinnedFiles / "device_full_v1.kxar"),
              ::testing::IsEmpty());

  EXPECT_THAT(records_golden::fieldsTheFixtureMisses<BCWrapperSdk>(
                  BCWrapperSdk("1.2.3", "wrapper/sdk", "9.0", "v7", "Staging", "abc123"),
                  [](const BCWrapperSdk&, platform::KeyedArchiver&) {}, BCWrapperSdk::fields(),
                  kPinnedFiles / "wrapper_sdk_v1.kxar"),
              ::testing::IsEmpty());
  EXPECT_THAT(records_golden::fieldsTheFixtureMisses<BCAbstractLog>(*sampleLog(), noBase, BCAbstractLog::fields(),
                                                                    kPinnedFiles / "abstract_log_v1.kxar"),
              ::testing::IsEmpty());
}

// Reads a pinned file's bytes and parses them as a JSON object.
BCJSONObject pinnedFieldsDocument(const char* name) {
  const auto bytes = records_golden::readFixture(kPinnedFiles / name);
  return BCJSONObject::parse(std::string(bytes.begin(), bytes.end()));
}

// A no-op base writer usable with any record type, for records that have no base entries.
template <typename Record>
void noBaseEntriesOf(const Record&, platform::KeyedArchiver&) {}

TEST_F(RecordsFieldsTest, EveryFieldLeftOutOfTheCommonSchemaDescriptionsFailsThePinnedFiles) {
  using records_golden::fieldsTheFixtureMisses;
  using records_golden::sentFieldsTheDocumentMisses;
  using ::testing::IsEmpty;
  const auto log = fullCommonSchemaLog();
  // The common schema log's table covers only its own fields, so the base log's entries are
  // written through BCAbstractLog::encode.
  EXPECT_THAT(fieldsTheFixtureMisses<BCCommonSchemaLog>(
                  *log, [](const BCCommonSchemaLog& r, platform::KeyedArchiver& out) { r.BCAbstractLog::encode(out); },
                  BCCommonSchemaLog::fields(), kPinnedFiles / "common_schema_log_v1.kxar"),
              IsEmpty());
  const auto document = pinnedFieldsDocument("common_schema_log.json");
  // An empty object is used as the base JSON, so only the log's own described fields are judged
  // against the pinned document.
  EXPECT_THAT(sentFieldsTheDocumentMisses<BCCommonSchemaLog>(*log, BCJSONObject::object(), BCCommonSchemaLog::fields(),
                                                             document),
              IsEmpty());

  // Each extension record against its member of the pinned document's "ext".
  const auto& ext = *log->ext();
  // Picks the member for each extension out of the pinned document's "ext" object, so each
  // extension's table is judged only against its own part of the document.
  const auto extension = [&](const char* key) { return document["ext"][key]; };
  const auto object = BCJSONObject::object();
  EXPECT_THAT(
      sentFieldsTheDocumentMisses(*ext.protocolExt(), object, BCProtocolExtension::fields(), extension("protocol")),
      IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*ext.userExt(), object, BCUserExtension::fields(), extension("user")),
              IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*ext.deviceExt(), object, BCDeviceExtension::fields(), extension("device")),
              IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*ext.osExt(), object, BCOSExtension::fields(), extension("os")), IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*ext.appExt(), object, BCAppExtension::fields(), extension("app")),
              IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*ext.netExt(), object, BCNetExtension::fields(), extension("net")),
              IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*ext.sdkExt(), object, BCSDKExtension::fields(), extension("sdk")),
              IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*ext.locExt(), object, BCLocExtension::fields(), extension("loc")),
              IsEmpty());
  EXPECT_THAT(
      sentFieldsTheDocumentMisses(*ext.metadataExt(), object, BCMetadataExtension::fields(), extension("metadata")),
      IsEmpty());
  // Finally, the extensions container is checked against the whole "ext" object, and the data
  // record against "data".
  EXPECT_THAT(sentFieldsTheDocumentMisses(ext, object, BCCSExtensions::fields(), document["ext"]), IsEmpty());
  EXPECT_THAT(sentFieldsTheDocumentMisses(*log->data(), object, BCCSData::fields(), document["data"]), IsEmpty());
}

TEST_F(RecordsFieldsTest, EveryFieldLeftOutOfTheStoredOnlyAndStartDescriptionsFailsThePinnedFiles) {
  using records_golden::fieldsTheFixtureMisses;
  using ::testing::IsEmpty;
  const auto time = sampleTime();
  // The auth token has no base entries. The session history record's base entries come from
  // BCHistoryInfo::encode.
  EXPECT_THAT(fieldsTheFixtureMisses<BCAuthTokenInfo>(BCAuthTokenInfo("tok", "acc", time, time + std::chrono::hours(1)),
                                                      noBaseEntriesOf<BCAuthTokenInfo>, BCAuthTokenInfo::fields(),
                                                      kPinnedFiles / "auth_token_v1.kxar"),
              IsEmpty());
  const BCSessionHistoryInfo session(time, "S1");
  EXPECT_THAT(
      fieldsTheFixtureMisses<BCSessionHistoryInfo>(
          session, [](const BCSessionHistoryInfo& r, platform::KeyedArchiver& out) { r.BCHistoryInfo::encode(out); },
          BCSessionHistoryInfo::fields(), kPinnedFiles / "session_history_v1.kxar"),
      IsEmpty());

  // A start-service log with only the required device and two services. Its JSON check uses the
  // base log's dictionary as the base, so only the start-specific fields are judged against the
  // document.
  BCStartServiceLog start;
  start.setTimestamp(time);
  start.setDevice(requiredDevice());
  start.setServices(std::vector<std::string>{"Analytics", "Crashes"});
  EXPECT_THAT(fieldsTheFixtureMisses<BCStartServiceLog>(
                  start, [](const BCStartServiceLog& r, platform::KeyedArchiver& out) { r.BCAbstractLog::encode(out); },
                  BCStartServiceLog::fields(), kPinnedFiles / "start_service_log_v1.kxar"),
              IsEmpty());
  EXPECT_THAT(records_golden::sentFieldsTheDocumentMisses<BCStartServiceLog>(
                  start, start.BCAbstractLog::serializeToDictionary(), BCStartServiceLog::fields(),
                  pinnedFieldsDocument("start_service_log.json")),
              IsEmpty());

  const auto custom = sampleCustomPropertiesLog();
  // The custom-properties log, like the other logs, gets its base entries from
  // BCAbstractLog::encode.
  EXPECT_THAT(
      fieldsTheFixtureMisses<BCCustomPropertiesLog>(
          *custom, [](const BCCustomPropertiesLog& r, platform::KeyedArchiver& out) { r.BCAbstractLog::encode(out); },
          BCCustomPropertiesLog::fields(), kPinnedFiles / "custom_properties_log_v1.kxar"),
      IsEmpty());
}

}  // namespace
}  // namespace records_test
