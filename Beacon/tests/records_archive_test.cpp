// Every record through the keyed archive and back, found by class name in the registry; torn
// archives are errors, never crashes.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <typeinfo>

#include "Beacon/Internals/Model/BCAuthTokenInfo.h"
#include "Beacon/Internals/Model/BCHistoryInfo.h"
#include "Beacon/testing/records_samples.h"
#include "records_test_support.h"

namespace records_test {
namespace {

// Archives the record and reads it back as a plain Archivable, so the registry alone decides
// the class of what comes back.
std::shared_ptr<platform::Archivable> roundTrip(const platform::Archivable& record) {
  // On any failure this returns nullptr after recording the failure, so callers stop at their
  // ASSERT_NE. The typeid check compares dynamic types, which proves the registry rebuilt the
  // record's exact class and not a base class.
  auto bytes = platform::KeyedArchiver::archive(record);
  EXPECT_TRUE(bytes.ok()) << bytes.errorMessage();
  if (!bytes) return nullptr;
  auto back = platform::KeyedUnarchiver::unarchive(*bytes);
  EXPECT_TRUE(back.ok()) << back.errorMessage();
  if (!back) return nullptr;
  EXPECT_EQ(typeid(*back.value()), typeid(record)) << record.className();
  EXPECT_EQ(back.value()->className(), record.className());
  return back.value();
}

// The cast yields null if the registry produced some other class, which callers catch with
// ASSERT_NE.
template <typename T>
std::shared_ptr<T> roundTripAs(const T& record) {
  return std::dynamic_pointer_cast<T>(roundTrip(record));
}

class RecordsArchiveTest : public TelemetryFixture {};

// Five logs, including a default-constructed one. Each gets a transmission target token that must
// not survive archiving. Equality is checked in both directions so that a one-sided isEqual cannot
// pass, and the serialized JSON must also match.
TEST_F(RecordsArchiveTest, LogsComeBackAsTheirOwnClassesAndEqual) {
  std::vector<std::shared_ptr<BCAbstractLog>> logs = {sampleLog(), sampleLogWithProperties(),
                                                      sampleCustomPropertiesLog(), fullCommonSchemaLog()};
  auto bare = std::make_shared<BCAbstractLog>();
  logs.push_back(bare);
  for (const auto& log : logs) {
    log->addTransmissionTargetToken("token-1");
    auto back = std::dynamic_pointer_cast<BCAbstractLog>(roundTrip(*log));
    ASSERT_NE(back, nullptr) << log->className();
    EXPECT_TRUE(back->isEqual(*log)) << log->className();
    EXPECT_TRUE(log->isEqual(*back)) << log->className();
    EXPECT_TRUE(back->transmissionTargetTokens().empty()) << "tokens stay in memory";
    EXPECT_EQ(back->serializeLogWithPrettyPrinting(false), log->serializeLogWithPrettyPrinting(false));
  }
}

// The tag is not archived, so the copy's tag is null and the copy differs from the original until
// the original's tag is cleared too. This shows that isEqual takes the tag into account.
TEST_F(RecordsArchiveTest, TagIsNotArchived) {
  auto log = sampleLog();
  log->setTag(std::make_shared<int>(3));
  auto back = roundTripAs(*log);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->tag(), nullptr);
  EXPECT_FALSE(back->isEqual(*log));
  log->setTag(nullptr);
  EXPECT_TRUE(back->isEqual(*log));
}

TEST_F(RecordsArchiveTest, DevicesAndWrapperRecords) {
  // A fully populated device, a device with only the required fields, and a default one. All three
  // must round-trip equal.
  for (const auto& device : {fullDevice(), requiredDevice(), std::make_shared<BCDevice>()}) {
    auto back = roundTripAs(*device);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(*device));
  }
  BCWrapperSdk wrapper("1", "name", "rt", "label", "key", "hash");
  auto back = roundTripAs(wrapper);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isEqual(wrapper));
}

TEST_F(RecordsArchiveTest, TypedPropertiesKeepExactValues) {
  BCLongTypedProperty largest;
  largest.setName("big");
  // The int64 maximum, 2^63-1, cannot be represented exactly as a double, so this catches any path
  // that passes the value through floating point.
  largest.setValue(std::numeric_limits<std::int64_t>::max());
  auto back = roundTripAs(largest);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(back->name(), "big");

  BCStringTypedProperty string;
  string.setName("s");
  string.setValue("text");
  BCBooleanTypedProperty flag;
  flag.setValue(true);
  BCDoubleTypedProperty real;
  real.setValue(0.1);
  BCDateTimeTypedProperty date;
  // The extra 7 ns gives the time a sub-microsecond part that the round trip must preserve for
  // isEqual to hold.
  date.setValue(sampleTime() + std::chrono::nanoseconds(7));
  const BCTypedProperty* properties[] = {&string, &flag, &real, &date};
  for (const auto* property : properties) {
    auto copy = std::dynamic_pointer_cast<BCTypedProperty>(roundTrip(*property));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEqual(*property)) << property->className();
  }
}

// Sub-records are archived on their own here, not just as parts of a log. The sdk extension's seq
// is 7 in the sample log.
TEST_F(RecordsArchiveTest, ExtensionsDataAndMetadataSurvive) {
  auto log = fullCommonSchemaLog();
  auto ext = roundTripAs(*log->ext());
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(*ext == *log->ext());
  auto metadata = roundTripAs(*log->ext()->metadataExt());
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->metadata(), log->ext()->metadataExt()->metadata());
  auto data = roundTripAs(*log->data());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->properties(), log->data()->properties());
  auto sdk = roundTripAs(*log->ext()->sdkExt());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->seq(), 7);
  EXPECT_TRUE(*sdk == *log->ext()->sdkExt()) << "install ids compare by UUID value";
}

TEST_F(RecordsArchiveTest, HistoryRecords) {
  BCSessionHistoryInfo session(sampleTime(), "S1");
  auto sessionBack = roundTripAs(session);
  ASSERT_NE(sessionBack, nullptr);
  EXPECT_EQ(sessionBack->sessionId(), "S1");
  EXPECT_EQ(sessionBack->timestamp(), sampleTime());

  BCUserIdHistoryInfo user(sampleTime(), std::nullopt);
  auto userBack = roundTripAs(user);
  ASSERT_NE(userBack, nullptr);
  EXPECT_EQ(userBack->userId(), std::nullopt);

  BCDeviceHistoryInfo device(sampleTime(), fullDevice());
  auto deviceBack = roundTripAs(device);
  ASSERT_NE(deviceBack, nullptr);
  ASSERT_NE(deviceBack->device(), nullptr);
  EXPECT_TRUE(deviceBack->device()->isEqual(*fullDevice()));

  BCAuthTokenInfo token("tok", "acc", sampleTime(), sampleTime() + std::chrono::hours(1));
  auto tokenBack = roundTripAs(token);
  ASSERT_NE(tokenBack, nullptr);
  EXPECT_EQ(tokenBack->authToken(), "tok");
  EXPECT_EQ(tokenBack->accountId(), "acc");
  EXPECT_EQ(tokenBack->expiresOn(), sampleTime() + std::chrono::hours(1));
}

// Every prefix of a valid archive, from 0 bytes up to one byte short of the full size, must be
// rejected with an error. The message names the length of any prefix that is accepted.
TEST_F(RecordsArchiveTest, TruncatedArchivesAreErrorsAtEveryOffset) {
  for (const auto& log :
       std::vector<std::shared_ptr<BCAbstractLog>>{fullCommonSchemaLog(), sampleCustomPropertiesLog()}) {
    auto bytes = platform::KeyedArchiver::archive(*log);
    ASSERT_TRUE(bytes.ok());
    for (std::size_t length = 0; length < bytes->size(); ++length) {
      std::span<const std::uint8_t> torn(bytes->data(), length);
      auto back = platform::KeyedUnarchiver::unarchive<BCAbstractLog>(torn);
      EXPECT_FALSE(back.ok()) << "a torn archive of " << length << " bytes was accepted";
    }
  }
}

// The impostor claims the class name BCAbstractLog, so the unarchiver builds a log and decodes the
// fields into it. The "device" key holds a typed property, and that one mismatched field must fail
// the whole unarchive.
TEST_F(RecordsArchiveTest, AFieldOfTheWrongKindFailsTheWholeRecord) {
  // A device stored where a log's "device" belongs must not come back as a log with a device.
  class Impostor : public platform::Archivable {
   public:
    std::string className() const override { return "BCAbstractLog"; }
    void encode(platform::KeyedArchiver& out) const override {
      out.encode("type", platform::Value("startService"));
      out.encode("device", BCTypedProperty());
    }
    // Never used for reading, because the class name sends decoding to BCAbstractLog.
    void decode(platform::KeyedUnarchiver&) override {}
  };
  auto bytes = platform::KeyedArchiver::archive(Impostor());
  ASSERT_TRUE(bytes.ok());
  EXPECT_FALSE(platform::KeyedUnarchiver::unarchive<BCAbstractLog>(*bytes).ok());
}

}  // namespace
}  // namespace records_test
