// Converting ordinary logs into common-schema logs: one per token, the iKey from the token, the
// prefixed user id, the locale with "-", the offset text, and the fields left for others.

#include <gtest/gtest.h>

#include "Beacon/Internals/Model/BCCSEpochAndSeq.h"
#include "Beacon/Internals/Model/BCTicketCache.h"
#include "Beacon/testing/records_samples.h"
#include "platform/data/json.h"
#include "records_test_support.h"

namespace records_test {
namespace {

class RecordsCommonSchemaTest : public TelemetryFixture {};

// Minutes are converted to ±HH:MM text, with a "+" sign for zero. The sign is kept when the hours
// part is zero: -1 gives "-00:01" and -30 gives "-00:30". 765 is 12 h 45 min, giving "+12:45".
TEST_F(RecordsCommonSchemaTest, TimeZoneOffsetTable) {
  struct Case {
    std::int64_t minutes;
    const char* text;
  } cases[] = {{330, "+05:30"}, {-300, "-05:00"}, {0, "+00:00"},   {-570, "-09:30"}, {-30, "-00:30"},  {-1, "-00:01"},
               {-59, "-00:59"}, {45, "+00:45"},   {-60, "-01:00"}, {840, "+14:00"},  {-720, "-12:00"}, {765, "+12:45"}};
  for (const auto& c : cases)
    EXPECT_EQ(BCCommonSchemaConversion::convertTimeZoneOffsetToISO8601(c.minutes), c.text) << c.minutes;
}

// The flags value 1 is passed through. The iKey is "o:" plus the token text before its first dash:
// "abc-def-ghi" gives "o:abc". A plain user id gets the "c:" prefix. The device extension exists
// but has no local id.
TEST_F(RecordsCommonSchemaTest, ConversionFillsTheExtensionsFromTheDevice) {
  auto log = sampleLogWithProperties();
  log->setUserId("alice");
  log->addTransmissionTargetToken("abc-def-ghi");
  auto converted = log->toCommonSchemaLogsWithFlags(1);
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->size(), 1u);
  const auto& cs = *converted->front();
  EXPECT_EQ(cs.ver(), "3.0");
  EXPECT_EQ(cs.timestamp(), sampleTime());
  EXPECT_EQ(cs.iKey(), "o:abc");
  EXPECT_EQ(cs.flags(), 1);
  EXPECT_EQ(cs.transmissionTargetTokens(), (std::set<std::string>{"abc-def-ghi"}));
  const auto& ext = *cs.ext();
  EXPECT_EQ(ext.protocolExt()->devMake(), "LENOVO");
  EXPECT_EQ(ext.protocolExt()->devModel(), "ThinkPad X1");
  EXPECT_EQ(ext.userExt()->localId(), "c:alice");
  EXPECT_EQ(ext.userExt()->locale(), "en-US");
  EXPECT_EQ(ext.osExt()->name(), "Linux");
  EXPECT_EQ(ext.osExt()->ver(), "Version 6.1.0 (Build 6.1.0-18-amd64; Debian GNU/Linux 12 (bookworm))");
  EXPECT_EQ(ext.appExt()->appId(), "I:com.kestrix.app");
  EXPECT_EQ(ext.appExt()->ver(), "0.1.0");
  EXPECT_TRUE(ext.appExt()->locale().has_value());
  EXPECT_EQ(ext.netExt()->provider(), "Carrier");
  EXPECT_EQ(ext.sdkExt()->libVer(), "beacon.macos-2.5.1");
  EXPECT_EQ(ext.locExt()->tz(), "-05:00");
  ASSERT_NE(ext.deviceExt(), nullptr);
  EXPECT_FALSE(ext.deviceExt()->localId().has_value());
  EXPECT_EQ(cs.name(), std::nullopt);
  EXPECT_EQ(cs.data(), nullptr);
  EXPECT_EQ(cs.type(), std::nullopt);
  EXPECT_EQ(cs.sid(), std::nullopt);
  EXPECT_EQ(cs.device(), nullptr);
  // The converted log has no name yet and counts as invalid.
  EXPECT_FALSE(cs.isValid()) << "no name yet";
  auto json = cs.serializeToDictionary();
  // Absent optional fields are left out of the JSON rather than written as null.
  EXPECT_FALSE(json["ext"].contains("device")) << "a device extension without an id is not written";
  EXPECT_FALSE(json.contains("type"));
}

TEST_F(RecordsCommonSchemaTest, UserIdsLocalesAndTokens) {
  struct Case {
    std::optional<std::string> userId;
    std::optional<std::string> localId;
  } users[] = {{"alice", "c:alice"}, {"x:alice", "x:alice"}, {"c:bob", "c:bob"}, {std::nullopt, std::nullopt}};
  for (const auto& c : users) {
    auto log = sampleLog();
    log->setUserId(c.userId);
    auto cs = log->toCommonSchemaLogForTargetToken("t-1", 0);
    EXPECT_EQ(cs->ext()->userExt()->localId(), c.localId);
  }

  struct TokenCase {
    const char* token;
    std::optional<std::string> iKey;
  } tokens[] = {{"abc-def", "o:abc"}, {"whole", "o:whole"}, {"-starts", std::nullopt}};
  for (const auto& c : tokens) {
    auto cs = sampleLog()->toCommonSchemaLogForTargetToken(c.token, 0);
    EXPECT_EQ(cs->iKey(), c.iKey) << c.token;
    EXPECT_EQ(cs->serializeToDictionary().contains("iKey"), c.iKey.has_value());
  }

  auto zh = sampleLog();
  // Underscores in the device locale become dashes: "zh-Hant_TW" becomes "zh-Hant-TW".
  zh->device()->setLocale("zh-Hant_TW");
  EXPECT_EQ(zh->toCommonSchemaLogForTargetToken("t", 0)->ext()->userExt()->locale(), "zh-Hant-TW");
}

TEST_F(RecordsCommonSchemaTest, OneLogPerTokenAndNoneWithoutTokens) {
  auto log = sampleLog();
  // With no tokens the result is nullopt, not an empty list.
  EXPECT_FALSE(log->toCommonSchemaLogsWithFlags(1).has_value());
  log->addTransmissionTargetToken("one-1");
  log->addTransmissionTargetToken("two-2");
  // Each token produces its own log carrying only that token, so two tokens give two logs with the
  // keys "o:one" and "o:two".
  auto converted = log->toCommonSchemaLogsWithFlags(0);
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->size(), 2u);
  std::set<std::string> keys;
  for (const auto& cs : *converted) {
    EXPECT_EQ(cs->transmissionTargetTokens().size(), 1u);
    keys.insert(*cs->iKey());
    EXPECT_FALSE(cs->serializeToDictionary().contains("flags")) << "flags 0 are not written";
  }
  EXPECT_EQ(keys, (std::set<std::string>{"o:one", "o:two"}));
}

TEST_F(RecordsCommonSchemaTest, CombinedVersions) {
  using namespace BCCommonSchemaConversion;
  // Both parts give "Version X (Build Y)". A missing build drops the build part. Empty version and
  // build give nullopt. The library version is name-version, and it is nullopt when either the
  // name or the version is missing or empty.
  EXPECT_EQ(combineOsVersion("10.15.7", "19H2"), "Version 10.15.7 (Build 19H2)");
  EXPECT_EQ(combineOsVersion("6.1.0", std::nullopt), "Version 6.1.0");
  EXPECT_EQ(combineOsVersion("", ""), std::nullopt);
  EXPECT_EQ(combineSDKLibVer("beacon.macos", "2.5.1"), "beacon.macos-2.5.1");
  EXPECT_EQ(combineSDKLibVer("beacon.macos", ""), std::nullopt);
  EXPECT_EQ(combineSDKLibVer(std::nullopt, "2.5.1"), std::nullopt);
}

// A log without a device falls back to a "+00:00" zone and has no app id. The serialized text must
// not contain null anywhere, so absent fields are omitted.
TEST_F(RecordsCommonSchemaTest, ConversionWithoutADeviceLeavesDeviceFieldsOut) {
  BCAbstractLog log;
  log.setTimestamp(sampleTime());
  auto cs = log.toCommonSchemaLogForTargetToken("k-1", 1);
  EXPECT_EQ(cs->ext()->locExt()->tz(), "+00:00");
  EXPECT_EQ(cs->ext()->appExt()->appId(), std::nullopt);
  auto text = cs->serializeLogWithPrettyPrinting(false);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("null"), std::string::npos) << *text;
}

TEST_F(RecordsCommonSchemaTest, SdkExtensionWritesSeqOnlyWhenNotZero) {
  BCSDKExtension sdk;
  // With seq at its default of 0, nothing is written and the whole extension serializes to JSON
  // null.
  EXPECT_TRUE(sdk.serializeToDictionary().is_null());
  sdk.setSeq(1);
  EXPECT_EQ(sdk.serializeToDictionary(), BCJSONObject({{"seq", 1}}));
}

TEST_F(RecordsCommonSchemaTest, EpochAndSequenceAndTicketCache) {
  BCCSEpochAndSeq pair("E");
  // A new epoch-and-sequence pair starts at 0. The ticket cache is a shared instance: setting
  // nullopt for a key removes its ticket, and clearCache drops every entry.
  EXPECT_EQ(pair.seq(), 0u);
  pair.setSeq(pair.seq() + 1);
  EXPECT_EQ(pair.seq(), 1u);

  auto& cache = BCTicketCache::sharedInstance();
  cache.setTicket("ticket", "key");
  EXPECT_EQ(cache.ticketFor("key"), "ticket");
  cache.setTicket(std::nullopt, "key");
  EXPECT_EQ(cache.ticketFor("key"), std::nullopt);
  cache.setTicket("t2", "k2");
  cache.clearCache();
  EXPECT_EQ(cache.ticketFor("k2"), std::nullopt);
}

}  // namespace
}  // namespace records_test
