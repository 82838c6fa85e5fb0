// Property validation: count, key and value limits in UTF-16 units, warnings.
#include <gtest/gtest.h>

#include <mutex>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/text/utf16.h"

namespace {

using Properties = std::map<std::string, std::string>;

class ValidationTest : public ::testing::Test {
 protected:
  // Each test starts from a reset logger whose handler fails the test on any message that is not a
  // warning tagged "Beacon", and stores the text of each message in warnings_. Calling m() inside
  // the handler is what produces the text.
  void SetUp() override {
    BCLogger::resetForTesting();
    BCLogger::setLogHandler([this](const BCLogMessageProvider& m, BCLogLevel level, const std::string& tag, const char*,
                                   const char*, uint32_t) {
      EXPECT_EQ(level, BCLogLevelWarning);
      EXPECT_EQ(tag, "Beacon");
      warnings_.push_back(m());
    });
  }
  // The reset removes the handler installed in SetUp, which captures this fixture.
  void TearDown() override { BCLogger::resetForTesting(); }
  // The log name "ev" and the log type "Event" are the strings that come back as the prefix "Event
  // 'ev'" in every expected warning.
  Properties validate(const std::optional<Properties>& p) { return BCUtility::validateProperties(p, "ev", "Event"); }
  std::vector<std::string> warnings_;
};

// These four UTF-8 bytes count as two UTF-16 units. That is why this string can sit across the
// 125-unit limit and show how a pair is cut.
const std::string kSmile = "\xF0\x9F\x98\x80";  // two UTF-16 units

TEST_F(ValidationTest, NothingInNothingOut) {
  EXPECT_TRUE(validate(std::nullopt).empty());
  EXPECT_TRUE(validate(Properties{}).empty());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ValidationTest, KeepsTwentyAndWarnsOnce) {
  Properties p;
  // The keys are k100 to k124: 25 entries, which is five over the limit of 20. The test does not
  // check which 20 are kept.
  for (int i = 0; i < 25; ++i) p["k" + std::to_string(100 + i)] = "v";
  Properties out = validate(p);
  EXPECT_EQ(out.size(), 20u);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "Event 'ev' : properties cannot contain more than 20 items. Skipping other properties.");

  warnings_.clear();
  p.clear();
  // Exactly 20 entries reach the limit without going over it. The expected result is all of them
  // kept and no warning.
  for (int i = 0; i < 20; ++i) p["k" + std::to_string(100 + i)] = "v";
  EXPECT_EQ(validate(p).size(), 20u);
  EXPECT_TRUE(warnings_.empty());  // exactly 20 usable entries: no warning
}

// Key and value limits; "cut" is what remains, "warn" the number of warnings.
TEST_F(ValidationTest, LengthLimitTable) {
  // These lengths sit one below, at and one above the limit of 125 units, for both keys and
  // values.
  const std::string a124(124, 'a'), a125(125, 'a'), a126(126, 'a');
  struct Case {
    std::string key, value;
    std::string keptKey, keptValue;
    size_t warnings;
  } cases[] = {
      {a125, "v", a125, "v", 0},
      {a126, "v", a125, "v", 1},
      {"k", a125, "k", a125, 0},
      {"k", a126, "k", a125, 1},
      {a126, a126, a125, a125, 2},
      // A surrogate pair straddling unit 125 is left out whole: 124 units remain.
      {a124 + kSmile, "v", a124, "v", 1},
      {"k", a124 + kSmile, "k", a124, 1},
      // 123 + pair = 125 units: fits exactly.
      {"k", std::string(123, 'a') + kSmile, "k", std::string(123, 'a') + kSmile, 0},
      {"   ", "blank key is not empty", "   ", "blank key is not empty", 0},
  };
  for (const auto& c : cases) {
    // The trace shows only the key length. Cases with the key "k" share the length 1, so a failure
    // among them is told apart by its values.
    SCOPED_TRACE(c.key.size());
    warnings_.clear();
    Properties out = validate(Properties{{c.key, c.value}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.keptKey);
    EXPECT_EQ(out.begin()->second, c.keptValue);
    EXPECT_EQ(warnings_.size(), c.warnings);
    // Whatever is cut, the output must still be valid UTF-8, so no cut may split a multibyte
    // sequence.
    EXPECT_TRUE(platform::isValidUtf8(out.begin()->first));
    EXPECT_TRUE(platform::isValidUtf8(out.begin()->second));
  }
}

TEST_F(ValidationTest, WarningTextsAndEmptyKey) {
  const std::string longKey(130, 'k');
  // The empty key sorts first in the map, so its warning comes first. The 130-character key then
  // gives two warnings: one for the key and one for its 126-character value.
  Properties out = validate(Properties{{"", "x"}, {longKey, std::string(126, 'v')}});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(warnings_.size(), 3u);
  EXPECT_EQ(warnings_[0], "Event 'ev' : a property key cannot be null or empty. Property will be skipped.");
  // The key warning quotes the key as given, at its full 130 characters and without quote marks.
  EXPECT_EQ(warnings_[1], "Event 'ev' : property " + longKey +
                              " : property key length cannot be longer than 125 characters. "
                              "Property key will be truncated.");
  // The value warning names the key after it has been cut to 125 characters. This shows that the
  // key is cut before the value is checked.
  EXPECT_EQ(warnings_[2], "Event 'ev' : property '" + std::string(125, 'k') +
                              "' : property value cannot be longer than 125 characters. "
                              "Property value will be truncated.");
}

TEST_F(ValidationTest, KeysCutToTheSameTextKeepTheLater) {
  const std::string base(125, 'k');
  // Both keys cut to the same 125 'k's. The map visits "...1" before "...2", so the second entry
  // overwrites the first and the expected value is "second".
  Properties out = validate(Properties{{base + "1", "first"}, {base + "2", "second"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(base), "second");
}

TEST_F(ValidationTest, InputIsNotChanged) {
  const Properties in{{std::string(200, 'x'), std::string(200, 'y')}};
  Properties copy = in;
  // The input is 200 units in both key and value, well over the limits. The test requires that
  // validation returns trimmed copies and leaves the const input as it was.
  validate(in);
  EXPECT_EQ(in, copy);
}

}  // namespace
