// Update feeds in the encodings of one byte a character that feeds are still written in: the
// bytes are made by Python's own codecs (not the C library's converters the reader uses), and the
// titles read back must be the text they were made from. Encodings that need more than one byte
// for a character, and names nobody knows, stay refused with the parser's reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/testing/outside_tool.h"
#include "shell/update_checker.h"

namespace {

// `text` encoded by Python's codec of that name; empty when Python cannot.
std::string encodedByPython(const std::string& text, const std::string& codec) {
  const std::string command = "python3 -c 'import sys; sys.stdout.buffer.write(sys.argv[1].encode(sys.argv[2]))' '" +
                              text + "' '" + codec + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? out : std::string();
}

std::string feedIn(const std::string& declared, const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"" + declared + "\"?>\n<rss><channel><item><title>" + title +
         "</title><version>2.0</version><link>https://example.invalid/2.0</link></item></channel></rss>\n";
}

TEST(UpdateFeedEncodings, SingleByteEncodingsAreReadIntoTheirText) {
  KX_REQUIRE_OUTSIDE_TOOL("python3");
  struct Case {
    const char* declared;  // as the feed's declaration names it
    const char* codec;     // Python's name
    const char* title;
  } cases[] = {
      {"windows-1252", "cp1252", "Café – “Kästchen” für 5 € ‰ Œ"},
      {"Windows-1252", "cp1252", "naïve — œuvre"},
      {"ISO-8859-15", "iso8859_15", "Œuvre à 5 €, Šárka žije, Ÿ"},
      {"iso-8859-15", "iso8859_15", "Déjà vu, œil à 10 €"},
      {"KOI8-R", "koi8_r", "Обновление: ёлка и ЁЖ"},
      {"koi8-r", "koi8_r", "Новая версия 2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    const std::string feed = encodedByPython(feedIn(c.declared, c.title), c.codec);
    ASSERT_FALSE(feed.empty()) << "python3 could not encode the feed in " << c.codec;
    ASSERT_EQ(feed.find(c.title), std::string::npos) << "the feed's bytes are already UTF-8";
    const auto reading = readFeed(feed);
    ASSERT_TRUE(reading) << reading.errorMessage();
    ASSERT_TRUE(*reading);
    EXPECT_EQ((*reading)->title, c.title);
    EXPECT_EQ((*reading)->version, "2.0");
    EXPECT_EQ((*reading)->link, "https://example.invalid/2.0");
  }
}

TEST(UpdateFeedEncodings, EncodingsOfSeveralBytesOrUnknownNamesAreRefused) {
  KX_REQUIRE_OUTSIDE_TOOL("python3");
  struct Case {
    const char* declared;
    const char* codec;
  } cases[] = {
      {"Shift_JIS", "shift_jis"},
      {"EUC-JP", "euc_jp"},
      {"no-such-encoding", "ascii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    const std::string feed =
        encodedByPython(feedIn(c.declared, c.codec == std::string("ascii") ? "Plain" : "更新"), c.codec);
    ASSERT_FALSE(feed.empty());
    const auto reading = readFeed(feed);
    ASSERT_FALSE(reading);
    EXPECT_NE(reading.errorMessage().find("unknown encoding"), std::string::npos) << reading.errorMessage();
  }
}

// A byte the declared encoding does not use is refused as the parser refuses any bad byte; a
// table that would move XML's own characters (an EBCDIC page) is refused by the parser.
TEST(UpdateFeedEncodings, BytesOutsideTheEncodingAndForeignTablesAreRefused) {
  // 0x81 is not a character of windows-1252.
  const auto unused = readFeed(feedIn("windows-1252",
                                      "A\x81"
                                      "B"));
  ASSERT_FALSE(unused);
  EXPECT_NE(unused.errorMessage().find("not well-formed"), std::string::npos) << unused.errorMessage();
  const auto ebcdic = readFeed(feedIn("IBM037", "Plain"));
  ASSERT_FALSE(ebcdic);
}

}  // namespace
