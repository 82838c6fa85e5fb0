#include "platform/data/json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace platform;

TEST(DataJson, SlashIsNeverEscapedAndEscapedSlashReadsBack) {
  nlohmann::ordered_json j;
  j["url"] = "https://in.example.test/logs?api-version=1.0.0";
  j["path"] = "a\\/b";  // a value that really contains backslash-slash
  auto text = writeJson(j);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"url":"https://in.example.test/logs?api-version=1.0.0","path":"a\\/b"})");
  // Readers accept the escaped form other writers produce.
  EXPECT_EQ(parseJson(R"({"u":"a\/b"})")->at("u"), "a/b");
  // The value survives the round trip unchanged.
  EXPECT_EQ(parseOrderedJson(*text)->at("path"), "a\\/b");
}

TEST(DataJson, OrderedObjectsKeepInsertionOrder) {
  nlohmann::ordered_json j;
  j["type"] = "event";
  j["timestamp"] = "t";
  j["id"] = 1;
  EXPECT_EQ(*writeJson(j), R"({"type":"event","timestamp":"t","id":1})");
  EXPECT_EQ(*writeJson(*parseOrderedJson(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

TEST(DataJson, InvalidUtf8IsReplacedOrFailsClearlyNeverThrows) {
  const std::string bad = std::string("ok\xC3(\xFF") + "end";
  nlohmann::json j = {{"text", bad}};
  auto replaced = writeJson(j);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced,
            "{\"text\":\"ok\xEF\xBF\xBD(\xEF\xBF\xBD"
            "end\"}");
  auto strict = writeJson(j, {.invalidUtf8 = Utf8Policy::Fail});
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.errorMessage().find("UTF-8"), std::string::npos) << strict.errorMessage();
  // The same through a Value, and on the reading side.
  EXPECT_TRUE(writeJson(Value(bad)).ok());
  EXPECT_FALSE(parseJson("\"ok\xFF\"").ok());
}

TEST(DataJson, MalformedTextIsAnError) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "\"\\u12\""}) {
    auto result = parseJson(text);
    EXPECT_FALSE(result.ok()) << text;
    if (!result.ok()) {
      EXPECT_FALSE(result.errorMessage().empty());
    }
  }
}

TEST(DataJson, ValueConversions) {
  Value v;
  v["int"] = -3;
  v["big"] = std::numeric_limits<std::uint64_t>::max();
  v["small"] = 7u;
  v["double"] = 2.5;
  v["bytes"] = Bytes{'h', 'i', '!', 0xFF};
  v["date"] = dateFromUnixNanoseconds(1'700'000'000'123'999'999LL);
  v["list"] = ValueArray{true, Value(), "s"};
  EXPECT_EQ(*writeJson(v), R"({"big":18446744073709551615,"bytes":"aGkh/w==","date":"2023-11-14T22:13:20.123Z",)"
                           R"("double":2.5,"int":-3,"list":[true,null,"s"],"small":7})");
  auto back = parseJsonValue(*writeJson(v));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->find("big")->isUInt());
  EXPECT_TRUE(back->find("small")->isInt());  // JSON has one integer kind; Int where it fits
  EXPECT_EQ(*back->find("int")->asInt(), -3);
}

TEST(DataJson, Iso8601Dates) {
  const struct {
    const char* text;
    std::int64_t unixMillis;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2001-01-01T00:00:00.000Z", 978307200000},
      {"2023-11-14T22:13:20.123Z", 1700000000123},
      {"1969-12-31T23:59:59.999Z", -1},
  };
  for (const auto& c : cases) {
    const Date d = dateFromUnixNanoseconds(c.unixMillis * 1'000'000);
    EXPECT_EQ(iso8601Milliseconds(d), c.text);
    EXPECT_EQ(parseIso8601(c.text), d) << c.text;
  }
  EXPECT_EQ(parseIso8601("2023-11-14T23:13:20.123+01:00"), *parseIso8601("2023-11-14T22:13:20.123Z"));
  for (const char* bad : {"", "2023-02-30T00:00:00Z", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20"}) {
    auto parsed = parseIso8601(bad);
    EXPECT_TRUE(parsed.failedWith(kDataErrorDomain, static_cast<std::int64_t>(DataErrorCode::Malformed))) << bad;
  }
}

// A date is a signed 64-bit count of nanoseconds; years outside about 1677-2262 cannot be held
// and must be refused before the arithmetic overflows (the sanitizer build would catch it).
TEST(DataJson, Iso8601DatesOutsideTheRangeAreRefused) {
  for (const char* far : {"9999-12-31T23:59:59Z", "2262-04-12T00:00:00.000Z", "1677-09-21T00:00:00Z",
                          "0001-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z"}) {
    auto parsed = parseIso8601(far);
    ASSERT_FALSE(parsed.ok()) << far;
    EXPECT_EQ(parsed.error().code, static_cast<std::int64_t>(DataErrorCode::OutOfRange)) << far;
    EXPECT_NE(parsed.errorMessage().find("outside the years"), std::string::npos) << parsed.errorMessage();
  }
  // The last representable instants at both ends still parse exactly.
  EXPECT_EQ(parseIso8601("2262-04-11T23:47:16.854775807Z"),
            dateFromUnixNanoseconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(parseIso8601("1677-09-21T00:12:43.145224192Z"),
            dateFromUnixNanoseconds(std::numeric_limits<std::int64_t>::min()));
}

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DataJson, NestingDeeperThanTheLimitIsRefusedOnParseAndWrite) {
  // At the limit everything works; one level more is a clear error, and a hostile 20,000 levels
  // (which used to exhaust the stack) is refused the same way.
  EXPECT_TRUE(parseJsonValue(nestedArrays(kMaxNestingDepth)).ok());
  EXPECT_TRUE(parseJson(nestedArrays(kMaxNestingDepth)).ok());
  for (int depth : {kMaxNestingDepth + 1, 20'000}) {
    for (const std::string& text : {nestedArrays(depth), std::string(depth, '[')}) {
      auto parsed = parseJsonValue(text);
      ASSERT_FALSE(parsed.ok()) << depth;
      EXPECT_EQ(parsed.error().code, static_cast<std::int64_t>(DataErrorCode::TooDeep));
      EXPECT_NE(parsed.errorMessage().find("deeper than 200"), std::string::npos) << parsed.errorMessage();
      EXPECT_FALSE(parseOrderedJson(text).ok());
    }
  }
  // Brackets inside strings are text, not nesting.
  const std::string quoted = "[\"" + std::string(5000, '[') + "\\\"{\"]";
  EXPECT_TRUE(parseJson(quoted).ok()) << parseJson(quoted).errorMessage();

  Value deep = ValueArray{};
  for (int i = 1; i < kMaxNestingDepth; ++i) deep = ValueArray{deep};
  EXPECT_TRUE(writeJson(deep).ok());
  deep = ValueArray{deep};
  auto written = writeJson(deep);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, static_cast<std::int64_t>(DataErrorCode::TooDeep));

  nlohmann::json tree = nlohmann::json::array();
  for (int i = 0; i < 20'000; ++i) tree = nlohmann::json::array({std::move(tree)});
  EXPECT_FALSE(writeJson(tree).ok());
}
