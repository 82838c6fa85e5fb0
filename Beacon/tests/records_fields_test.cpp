// A record's fields are described once, and the pinned files judge the description: leaving any
// field out of a record's table changes the archive it writes, which its pinned file refuses, even
// though a round trip judged by the same table would still pass.

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "Beacon/testing/records_golden.h"
#include "Beacon/testing/records_samples.h"
#include "platform/data/json.h"
#include "records_test_support.h"

namespace records_test {
namespace {

const std::filesystem::path kPinnedFiles = std::filesystem::path(KESTRIX_SOURCE_DIR) / "Beacon/tests/fixtures";

template <typename Record>
std::vector<BCField<Record>> tableWithout(BCFields<Record> fields, const char* key) {
  std::vector<BCField<Record>> rest;
  for (const auto& field : fields)
    if (std::string(field.key) != key) rest.push_back(field);
  EXPECT_EQ(rest.size() + 1, fields.size()) << key;
  return rest;
}

void wrapperEntries(const BCDevice& device, platform::KeyedArchiver& out) { device.BCWrapperSdk::encode(out); }
void noBase(const BCAbstractLog&, platform::KeyedArchiver&) {}

class RecordsFieldsTest : public TelemetryFixture {};

TEST_F(RecordsFieldsTest, ARoundTripJudgedByTheSameTableMissesAFieldLeftOutButThePinnedFileDoesNot) {
  const auto device = fullDevice();
  const auto fields = BCDevice::fields();
  std::size_t osName = 0;
  while (std::string(fields[osName].key) != "osName") ++osName;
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
  EXPECT_TRUE(
      records_golden::archiveMatchesFixture(records_golden::RecordWithFieldLeftOut<BCDevice>(
                                                *device, wrapperEntries, BCDevice::fields(), BCDevice::fields().size()),
                                            kPinnedFiles / "device_full_v1.kxar"))
      << "with nothing left out, the archive is the pinned one";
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

}  // namespace
}  // namespace records_test
