// UTF-16 lengths and cuts over UTF-8 text, with surrogate pairs and invalid input.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/utf16.h"

namespace {

const std::string kEuro = "\xE2\x82\xAC";       // U+20AC, one unit, 3 bytes
const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair, 4 bytes
const std::string kEAcute = "\xC3\xA9";         // U+00E9, one unit, 2 bytes
const std::string kReplacement = "\xEF\xBF\xBD";

struct CutCase {
  std::string text;
  size_t length;  // UTF-16 units
  size_t limit;
  std::string prefix;  // expected utf16Prefix(text, limit)
};

TEST(Utf16, LengthAndPrefixTable) {
  const CutCase cases[] = {
      {"", 0, 0, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 3, "abc"},
      {"abc", 3, 10, "abc"},
      {kEAcute + kEuro, 2, 1, kEAcute},
      {kSmile, 2, 2, kSmile},
      {kSmile, 2, 1, ""},         // the pair is never split
      {"a" + kSmile, 3, 2, "a"},  // pair straddles the limit
      {"a" + kSmile + "b", 4, 3, "a" + kSmile},
      {kSmile + kSmile, 4, 3, kSmile},
      {"\xFF", 1, 5, kReplacement},         // invalid byte counts as one unit
      {"a\xC3", 2, 5, "a" + kReplacement},  // truncated sequence
      {"\xE2\x82"
       "b",
       2, 1, kReplacement},                                                // maximal subpart is one replacement
      {"\xED\xA0\x80", 3, 5, kReplacement + kReplacement + kReplacement},  // encoded surrogate
      {"\xC0\xAF", 2, 5, kReplacement + kReplacement},                     // overlong
      {"\xF4\x90\x80\x80", 4, 1, kReplacement},                            // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(platform::utf16Length(c.text), c.length);
    std::string prefix = platform::utf16Prefix(c.text, c.limit);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_TRUE(platform::isValidUtf8(prefix));
    EXPECT_LE(platform::utf16Length(prefix), c.limit);
  }
}

TEST(Utf16, ConversionsRoundTripAndReplaceLoneSurrogates) {
  std::string text = "a" + kEAcute + kEuro + kSmile;
  std::u16string units = platform::utf8ToUtf16(text);
  EXPECT_EQ(units, u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(platform::utf16ToUtf8(units), text);
  EXPECT_EQ(platform::utf16ToUtf8(std::u16string(1, char16_t(0xD83D)) + u"x"), kReplacement + "x");
  EXPECT_EQ(platform::utf16ToUtf8(std::u16string(1, char16_t(0xDE00))), kReplacement);
}

TEST(Utf16, ValidityAndSanitising) {
  EXPECT_TRUE(platform::isValidUtf8("plain" + kSmile));
  EXPECT_FALSE(platform::isValidUtf8("bad\x80"));
  EXPECT_EQ(platform::sanitizeUtf8("ok"), "ok");
  EXPECT_EQ(platform::sanitizeUtf8("x\x80y"), "x" + kReplacement + "y");
  std::string nul("a\0b", 3);
  EXPECT_EQ(platform::utf16Length(nul), 3u);  // NUL is an ordinary character
}

}  // namespace
