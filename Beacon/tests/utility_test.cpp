// Telemetry string, date, application and ordered-dictionary helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCOrderedDictionary.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/application_host.h"
#include "platform/testing/scoped_environment.h"

namespace {

using namespace std::chrono;

TEST(BCUtilityStrings, Sha256OfUtf8Text) {
  // Reference digests from `printf '%s' ... | sha256sum`.
  EXPECT_EQ(BCUtility::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BCUtility::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The two bytes hashed here are the UTF-8 form of é, compared against what sha256sum prints for
  // them.
  std::string nonAscii = "\xC3\xA9";  // é: its UTF-8 bytes are hashed
  std::string viaShell;
  // printf emits the same two bytes, written as octal escapes.
  FILE* p = ::popen("printf '\\303\\251' | sha256sum", "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  // Only the 64 hex characters are read, leaving out sha256sum's trailing "  -" and newline.
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  viaShell.assign(buf, n);
  EXPECT_EQ(BCUtility::sha256(nonAscii), viaShell);
}

// Segments are split on ';'. A bare segment, or any unrecognised one such as "AppSecret=x", counts
// as the secret. Empty values are skipped. The first secret wins, but the last target wins ("t2").
// Matching is case-sensitive and nothing is trimmed.
TEST(BCUtilityStrings, SecretStringGrammar) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> secret, token;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"abc", "abc", std::nullopt},
      {"appsecret=abc;target=tok", "abc", "tok"},
      {"target=tok;appsecret=abc", "abc", "tok"},
      {";;appsecret=;abc;target=;target=t2", "abc", "t2"},
      {"appsecret=", std::nullopt, std::nullopt},
      {"AppSecret=x;Target=y", "AppSecret=x", std::nullopt},  // case matters
      {" a ;target=b ", " a ", "b "},                         // no trimming
      {"appsecret=a;appsecret=b", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(BCUtility::appSecretFrom(c.in), c.secret);
    EXPECT_EQ(BCUtility::transmissionTargetTokenFrom(c.in), c.token);
  }
}

TEST(BCUtilityStrings, TargetKeys) {
  // The target key is the text before the first '-'. With no '-' it is the whole token, and a
  // leading '-' gives no key.
  EXPECT_EQ(BCUtility::targetKeyFromTargetToken("key-rest-more"), "key");
  EXPECT_EQ(BCUtility::targetKeyFromTargetToken("whole"), "whole");
  EXPECT_EQ(BCUtility::targetKeyFromTargetToken("-lead"), std::nullopt);
  EXPECT_EQ(BCUtility::targetKeyFromTargetToken(std::nullopt), std::nullopt);
  // The iKey is the target key with "o:" in front.
  EXPECT_EQ(BCUtility::iKeyFromTargetToken("key-rest"), "o:key");
  EXPECT_EQ(BCUtility::iKeyFromTargetToken("-x"), std::nullopt);
}

BCData bytes(const std::string& s) { return BCData(s.begin(), s.end()); }

TEST(BCUtilityStrings, PrettyPrintJson) {
  EXPECT_EQ(BCUtility::prettyPrintJson(std::nullopt), std::nullopt);
  // Text that is not JSON comes back unchanged.
  EXPECT_EQ(BCUtility::prettyPrintJson(bytes("not json {")), "not json {");
  // Key order is kept (b before a) and the indent is two spaces.
  EXPECT_EQ(BCUtility::prettyPrintJson(bytes("{\"b\":1,\"a\":\"x/y\"}")), "{\n  \"b\": 1,\n  \"a\": \"x/y\"\n}");
  // An escaped slash in the input comes out plain.
  EXPECT_EQ(BCUtility::prettyPrintJson(bytes("{\"u\":\"a\\/b\"}")), "{\n  \"u\": \"a/b\"\n}");
  // The invalid byte 0xFF becomes the UTF-8 replacement character.
  EXPECT_EQ(BCUtility::prettyPrintJson(bytes("bad \xFF")), "bad \xEF\xBF\xBD");
}

class CapturingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is reset before the handler is installed so state left by other tests cannot leak
    // in. An empty provider is recorded as "".
    BCLogger::resetForTesting();
    BCLogger::setLogHandler([this](const BCLogMessageProvider& m, BCLogLevel level, const std::string& tag, const char*,
                                   const char*, uint32_t) {
      std::lock_guard<std::mutex> guard(lock_);
      messages_.push_back({level, tag, m ? m() : ""});
    });
  }
  void TearDown() override { BCLogger::resetForTesting(); }
  struct Entry {
    unsigned level;
    std::string tag, text;
  };
  std::vector<Entry> messages_;
  std::mutex lock_;
};

using BCUtilityMasking = CapturingLogTest;

TEST_F(BCUtilityMasking, ReplacesAllMatchesCaselessAndRefusesBadPatterns) {
  EXPECT_EQ(BCUtility::obfuscateString(std::nullopt, "x", "y"), std::nullopt);
  // Every match is replaced regardless of case, and $1 keeps the matched key name.
  EXPECT_EQ(BCUtility::obfuscateString("Token=1&token=2&redirect_uri=z", "(token|redirect_uri)=[^&]*", "$1=***"),
            "Token=***&token=***&redirect_uri=***");
  EXPECT_TRUE(messages_.empty());
  // A pattern that does not compile yields nullopt and logs exactly one error tagged "Beacon".
  EXPECT_EQ(BCUtility::obfuscateString("abc", "(unclosed", "x"), std::nullopt);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].level, BCLogLevelError);
  EXPECT_EQ(messages_[0].tag, "Beacon");
  EXPECT_EQ(messages_[0].text.rfind("Couldn't create regular expression with pattern\"(unclosed\": ", 0), 0u);
}

// Renders the same instant under several local zones and locales: the text never changes.
TEST(BCUtilityDates, Iso8601FormatTable) {
  struct Case {
    sys_time<milliseconds> when;
    const char* text;
  } cases[] = {
      {sys_days{2019y / 5 / 7} + 13h + 24min + 5s + 123ms, "2019-05-07T13:24:05.123Z"},
      {sys_days{1970y / 1 / 1} + 0ms, "1970-01-01T00:00:00.000Z"},
      {sys_days{2000y / 2 / 29} + 23h + 59min + 59s + 999ms, "2000-02-29T23:59:59.999Z"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 1ms, "1969-12-31T23:59:59.001Z"},
      {sys_days{2262y / 4 / 11} + 1ms, "2262-04-11T00:00:00.001Z"},
      {sys_days{1678y / 1 / 1} + 1ms, "1678-01-01T00:00:00.001Z"},
  };
  // Each zone's offset at 2019-05-07 12:00 UTC proves the zone really took effect (without the
  // time-zone database a named zone silently falls back to UTC and the table proves nothing).
  struct Zone {
    const char* name;
    long offsetSeconds;
  } zones[] = {{"UTC", 0}, {"America/Los_Angeles", -7 * 3600}, {"Asia/Kathmandu", 5 * 3600 + 45 * 60}};
  // Each zone is set through TZ, restored when the environment object goes out of scope.
  for (const auto& zone : zones) {
    kx_test::ScopedEnvironment environment;
    environment.set("TZ", zone.name);
    const time_t noon = 1557230400;  // 2019-05-07T12:00:00Z
    struct tm local {};
    ASSERT_NE(::localtime_r(&noon, &local), nullptr);
    // Checking the known offset proves the zone took effect before the table is run under it.
    ASSERT_EQ(local.tm_gmtoff, zone.offsetSeconds) << zone.name << ": is tzdata installed?";
    for (const auto& c : cases) {
      // Formatting must give the same text in every zone, and parsing that text must give back the
      // same instant.
      EXPECT_EQ(BCUtility::dateToISO8601(BCDate(c.when)), c.text) << zone.name;
      auto parsed = BCUtility::dateFromISO8601(c.text);
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, BCDate(c.when));
    }
  }
  // Sub-millisecond parts are cut, not rounded (also before 1970).
  EXPECT_EQ(BCUtility::dateToISO8601(BCDate(sys_days{2019y / 5 / 7}) + 999999ns), "2019-05-07T00:00:00.000Z");
  // One nanosecond before 1970 gives .999 in the previous second, so the cut moves toward earlier
  // times rather than toward zero.
  EXPECT_EQ(BCUtility::dateToISO8601(BCDate(sys_days{1970y / 1 / 1}) - 1ns), "1969-12-31T23:59:59.999Z");
}

TEST(BCUtilityDates, ParseAcceptsOnlyTheExactPattern) {
  // Only YYYY-MM-DDTHH:MM:SS.mmmZ parses. Rejected are missing, short or long fractions, a space
  // or lowercase z, offsets, impossible fields (month 13 or 00, 29 February in 2019, hour 24,
  // minute or second 60), signs, a trailing space, and years outside the date type's span.
  const char* rejected[] = {
      "",
      "2019-05-07T13:24:05Z",
      "2019-05-07T13:24:05.12Z",
      "2019-05-07T13:24:05.1234Z",
      "2019-05-07 13:24:05.123Z",
      "2019-05-07T13:24:05.123z",
      "2019-05-07T13:24:05.123+00:00",
      "2019-13-07T13:24:05.123Z",
      "2019-02-29T13:24:05.123Z",
      "2019-05-07T24:00:00.000Z",
      "2019-05-07T13:60:05.123Z",
      "2019-05-07T13:24:60.123Z",
      "2019-5-07T13:24:05.123Z ",
      "+019-05-07T13:24:05.123Z",
      "2019-05-07T13:24:05.-12Z",
      "2019-00-07T13:24:05.123Z",
      "9999-12-31T00:00:00.000Z",
      "1000-01-01T00:00:00.000Z",  // beyond the date type's span
  };
  for (const char* text : rejected) EXPECT_FALSE(BCUtility::dateFromISO8601(text)) << text;
}

TEST(BCUtilityDates, NowInMillisecondsAndSharedFormatterFromManyThreads) {
  double before = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
  double now = BCUtility::nowInMilliseconds();
  EXPECT_GE(now, before);
  // The value must be no earlier than system_clock read just before, and within a minute of it.
  EXPECT_LT(now - before, 60'000.0);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // Four threads each make 200 round trips through the shared formatter at the same time, and
    // any mismatch is counted.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        BCDate d = BCDate(sys_days{2020y / 1 / 1}) + milliseconds(i);
        if (BCUtility::dateFromISO8601(BCUtility::dateToISO8601(d)) != d) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Both calls must return the same object.
  EXPECT_EQ(&BCUtility::ISO8601DateFormatter(), &BCUtility::ISO8601DateFormatter());
}

TEST(BCUtilityApplication, StateFromHost) {
  platform::ApplicationHost::reset();
  // With a freshly reset host the state is active. A hidden probe that returns true makes it
  // background.
  EXPECT_EQ(BCUtility::sharedAppState(), BCApplicationStateActive);
  platform::ApplicationHost::setHiddenProbe([] { return true; });
  EXPECT_EQ(BCUtility::applicationState(), BCApplicationStateBackground);
  long offMain = -1;
  std::thread([&] { offMain = BCUtility::sharedAppState(); }).join();
  // Read from a thread other than the main thread, the shared state is unknown.
  EXPECT_EQ(offMain, BCApplicationStateUnknown);
  platform::ApplicationHost::reset();
  EXPECT_EQ(BCUtility::currentAppEnvironment(), BCEnvironmentOther);
  EXPECT_FALSE(BCUtility::sharedApp());
  EXPECT_EQ(BCUtility::sharedAppDelegate(), nullptr);
  auto delegate = std::make_shared<int>(1);
  platform::ApplicationHost::setDelegate(delegate);
  EXPECT_EQ(BCUtility::sharedAppDelegate(), delegate);
  platform::ApplicationHost::reset();
  bool result = true;
  // With no application host the open-URL callback reports false.
  BCUtility::sharedAppOpenUrl("https://example.invalid", {}, [&](bool ok) { result = ok; });
  EXPECT_FALSE(result);
}

TEST(BCOrderedDictionaryTest, KeepsFirstInsertionOrder) {
  BCOrderedDictionary<std::string> d;
  d.setObject("1", "b");
  d.setObject("2", "a");
  // Setting an existing key replaces its value but keeps its first position, so the order stays b,
  // a.
  d.setObject("3", "b");
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*d.objectForKey("b"), "3");
  EXPECT_EQ(d.objectForKey("c"), nullptr);
  EXPECT_EQ(d.count(), 2u);

  BCOrderedDictionary<std::string> copy = d.mutableCopy();
  // The copy is independent: adding to it leaves the original's count at 2.
  copy.setObject("4", "c");
  EXPECT_EQ(d.count(), 2u);

  BCOrderedDictionary<std::string> reversed;
  reversed.setObject("2", "a");
  reversed.setObject("3", "b");
  // Equality depends on order as well as entries.
  EXPECT_FALSE(d.isEqualToDictionary(reversed));  // same entries, other order
  BCOrderedDictionary<std::string> same;
  // "b" is set first here, so its position comes first; its value "x" is later replaced with "3",
  // matching d.
  same.setObject("x", "b");
  same.setObject("2", "a");
  same.setObject("3", "b");
  EXPECT_TRUE(d.isEqualToDictionary(same));

  d.removeAllObjects();
  // After removeAllObjects the order starts over from the next insertion.
  d.setObject("5", "a");
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a"}));
}

}  // namespace
