// Regular-expression replacement used to mask secrets in logged text.
#include <gtest/gtest.h>

#include "platform/text/regex.h"

namespace {

// A null expected value marks a pattern that must be refused with a non-empty message. The rows
// cover case-insensitive matching, the $1 and ${1} group references, $$ for a literal dollar, and
// a subject with no match left unchanged.
TEST(RegexReplace, TemplatesCaseAndErrors) {
  struct Case {
    const char* subject;
    const char* pattern;
    const char* replacement;
    bool caseless;
    const char* expected;  // nullptr: the pattern is refused
  } cases[] = {
      {"\"Token\":\"abc\",\"token\":\"d\"", "\"token\"\\s*:\\s*\"[^\"]*\"", "\"token\":\"***\"", true,
       "\"token\":\"***\",\"token\":\"***\""},
      {"Token=abc", "(token)=\\w+", "$1=***", true, "Token=***"},
      {"Token=abc", "(token)=\\w+", "$1=***", false, "Token=abc"},
      {"a1b2", "(\\d)", "<${1}>", false, "a<1>b<2>"},
      {"cost", "cost", "$$5", false, "$5"},
      {"nothing here", "xyz", "!", true, "nothing here"},
      {"x", "(", "", true, nullptr},
      {"x", "[a-", "", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = platform::regexReplaceAll(c.subject, c.pattern, c.replacement, c.caseless);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.errorMessage();
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_FALSE(r.errorMessage().empty());
    }
  }
}

// The 0xFF byte breaks up the first "token", so only the second one is masked, and the result must
// come back as ok rather than as an error.
TEST(RegexReplace, LongSubjectAndInvalidUtf8DoNotCrash) {
  // A long run under a star recurses in backtracking engines; this one keeps it on the heap.
  std::string body = "{\"token\":\"" + std::string(2'000'000, 'a') + "\"}";
  auto r = platform::regexReplaceAll(body, "\"token\"\\s*:\\s*\"[^\"]*\"", "\"token\":\"***\"", true);
  ASSERT_TRUE(r.ok()) << r.errorMessage();
  EXPECT_EQ(*r, "{\"token\":\"***\"}");

  auto bad = platform::regexReplaceAll("t\xFFoken=1 token=2", "token=\\d", "token=*", true);
  ASSERT_TRUE(bad.ok()) << bad.errorMessage();
  EXPECT_EQ(*bad, "t\xFFoken=1 token=*");
}

}  // namespace
