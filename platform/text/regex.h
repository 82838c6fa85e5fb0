#pragma once
// Regular-expression replacement over UTF-8 text (Perl-compatible syntax, backed by PCRE2).
// Matching runs on the heap with a bounded amount of work, so long inputs never exhaust the
// stack; invalid UTF-8 in the subject is tolerated (it just never matches a character class).

#include <string>
#include <string_view>

#include "platform/data/result.h"

namespace platform {

// Replaces every match of pattern in subject by the replacement template, where "$1", "${1}"
// name groups and "$$" is a literal dollar. An error names why not (a bad pattern with its
// offset, the match limit, ...).
Result<std::string> regexReplaceAll(std::string_view subject, std::string_view pattern,
                                    std::string_view replacementTemplate, bool caseInsensitive);

}  // namespace platform
