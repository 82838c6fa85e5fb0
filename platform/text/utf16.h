#pragma once
// Lengths and cuts counted in UTF-16 code units over UTF-8 strings: the unit the telemetry
// limits are written in (one unit per character of the Basic Multilingual Plane, two for every
// character above it).
//
// Invalid UTF-8 never crashes: each maximal invalid subsequence counts, and is written out, as
// one U+FFFD REPLACEMENT CHARACTER (one unit).

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The number of UTF-16 code units the text occupies.
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most maxUnits UTF-16 units, as UTF-8. A character whose surrogate
// pair would straddle the limit is left out whole, so the result may be one unit shorter than
// maxUnits. Text already within the limit comes back unchanged when it is valid UTF-8 (and with
// its invalid sequences replaced otherwise).
std::string utf16Prefix(std::string_view utf8, std::size_t maxUnits);

// Conversions. Invalid input is replaced as above (UTF-16: an unpaired surrogate becomes U+FFFD).
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD; valid text is returned unchanged.
std::string sanitizeUtf8(std::string_view bytes);

}  // namespace platform
