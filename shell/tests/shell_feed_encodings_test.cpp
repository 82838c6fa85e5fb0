// Update feeds in the encodings of one byte a character that feeds are still written in: the
// bytes are made by Python's own codecs (not the C library's converters the reader uses), and the
// titles read back must be the text they were made from. Encodings that need more than one byte
// for a character, and names nobody knows, stay refused with the parser's reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/outside_tool.h"
#include "shell/update_checker.h"

namespace {

// Each text encoded by Python's codec named beside it, all in one interpreter; an empty string
// for a text Python cannot encode, no strings when Python does not run.
std::vector<std::string> encodedByPython(const std::vector<std::pair<std::string, std::string>>& textsAndCodecs) {
  // Each result goes out as its length on a line of its own, then its bytes.
  std::string command =
      "python3 -c 'import sys\n"
      "a = sys.argv[1:]\n"
      "for text, codec in zip(a[0::2], a[1::2]):\n"
      "    try: b = text.encode(codec)\n"
      "    except (LookupError, UnicodeError): b = b\"\"\n"
      "    sys.stdout.buffer.write(b\"%d\\n\" % len(b) + b)\n'";
  for (const auto& [text, codec] : textsAndCodecs) command += " '" + text + "' '" + codec + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  std::vector<std::string> encoded;
  for (size_t at = 0; at < out.size();) {
    const size_t newline = out.find('\n', at);
    if (newline == std::string::npos) return {};
    const size_t length = std::stoul(out.substr(at, newline - at));
    encoded.push_back(out.substr(newline + 1, length));
    at = newline + 1 + length;
  }
  return encoded.size() == textsAndCodecs.size() ? encoded : std::vector<std::string>();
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
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& c : cases) asked.emplace_back(feedIn(c.declared, c.title), c.codec);
  const std::vector<std::string> feeds = encodedByPython(asked);
  ASSERT_EQ(feeds.size(), std::size(cases)) << "python3 did not run";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.declared);
    const std::string& feed = feeds[i];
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
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& c : cases)
    asked.emplace_back(feedIn(c.declared, c.codec == std::string("ascii") ? "Plain" : "更新"), c.codec);
  const std::vector<std::string> feeds = encodedByPython(asked);
  ASSERT_EQ(feeds.size(), std::size(cases)) << "python3 did not run";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.declared);
    const std::string& feed = feeds[i];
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
