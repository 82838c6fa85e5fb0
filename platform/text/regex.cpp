// Replaces every match of a pattern in a text by a template through PCRE2, returning the new text
// or an Error whose message comes from PCRE2's own error text. The pattern is compiled in UTF
// mode, a match block is made from it, and then one global substitution runs. If the output does
// not fit, that substitution runs once more in a buffer of the reported size.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/text/regex.h"

#include <pcre2.h>

#include <memory>

namespace platform {
namespace {

std::string pcreMessage(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means PCRE2 could not give text for this code, so the message falls back to
  // the bare number.
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "regular expression error " + std::to_string(code)
               : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

Error regexError(std::string what) {
  return Error(kTextErrorDomain, 1, "regular expression replacement failed: " + what);
}

}  // namespace

Result<std::string> regexReplaceAll(std::string_view subject, std::string_view pattern,
                                    std::string_view replacementTemplate, bool caseInsensitive) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // PCRE2_MATCH_INVALID_UTF lets matching skip over invalid UTF-8 in the subject instead of
  // failing the whole call.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (caseInsensitive ? PCRE2_CASELESS : 0);
  // The unique_ptr frees the compiled pattern on every return path below.
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &errorCode, &errorOffset,
                    nullptr),
      &pcre2_code_free);
  if (!code) {
    return regexError(pcreMessage(errorCode) + " at offset " + std::to_string(errorOffset));
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  if (!match) {
    return regexError("out of memory");
  }
  // First try with a buffer a little larger than the subject; on overflow PCRE2 tells the size.
  std::string out(subject.size() + 64 + replacementTemplate.size(), '\0');
  // Example: with a 10-byte subject and a 3-byte template the buffer is 77 bytes. If the result
  // needs more, PCRE2_SUBSTITUTE_OVERFLOW_LENGTH makes the first run report the required size in
  // outLength, and the second run uses exactly that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE outLength = out.size();
    int rc = pcre2_substitute(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, match.get(), nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacementTemplate.data()), replacementTemplate.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLength);
    if (rc >= 0) {
      // On success outLength is the length of the substituted text, so the slack of the guessed
      // buffer is cut off.
      out.resize(outLength);
      return out;
    }
    // Any failure other than a full buffer, such as a bad template or a hit match limit, ends the
    // call at once.
    if (rc != PCRE2_ERROR_NOMEMORY) {
      return regexError(pcreMessage(rc));
    }
    out.assign(outLength, '\0');  // outLength now holds the size needed
  }
  return regexError("replacement grew unexpectedly");
}

}  // namespace platform
