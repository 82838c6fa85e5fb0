#include "platform/net/url_parts.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/text/percent_encoding.h"

// libcurl's own escaping keeps exactly the unreserved characters: a second truth for the bytes
// percentEncoded keeps and the form of the ones it escapes.
TEST(NetUrlParts, PercentEncodeAgreesWithCurlAndKeepsOnlyWhatItIsTold) {
  std::string every;
  for (int c = 1; c < 256; ++c) every.push_back(static_cast<char>(c));
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, every.data(), static_cast<int>(every.size())), &curl_free);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(platform::percentEncoded(every), escaped.get());

  struct Case {
    std::string text, keep, expected;
  } cases[] = {
      {"/data/My Files/Logs.sqlite", "/", "/data/My%20Files/Logs.sqlite"},
      {"/a?b#c%d", "/", "/a%3Fb%23c%25d"},
      {"caf\xC3\xA9", "", "caf%C3%A9"},
      {std::string("a\0b", 3), std::string("\0", 1), "a%00b"},  // NUL is never kept
  };
  for (const auto& c : cases) EXPECT_EQ(platform::percentEncoded(c.text, c.keep), c.expected);
  EXPECT_EQ(platform::percentEncodeQuery("a=1&b=x y/z?"), "a=1&b=x%20y/z?");
}
