#pragma once
// Regular-expression replacement over UTF-8 text (Perl-compatible syntax, backed by PCRE2).
// Matching runs on the heap with a bounded amount of work, so long inputs never exhaust the
// stack; invalid UTF-8 in the subject is tolerated (it just never matches a character class).

#include <string>
#include <string_view>

namespace platform {

struct RegexReplaceResult {
  bool ok = false;
  std::string text;   // the result when ok
  std::string error;  // why not, when !ok (bad pattern with its offset, match limit, ...)
};

// Replaces every match of pattern in subject by the replacement template, where "$1", "${1}"
// name groups and "$$" is a literal dollar.
RegexReplaceResult regexReplaceAll(std::string_view subject, std::string_view pattern,
                                   std::string_view replacementTemplate, bool caseInsensitive);

}  // namespace platform
