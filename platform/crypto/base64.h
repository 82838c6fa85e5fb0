#pragma once
// Base64 (standard alphabet, "=" padding).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/result.h"

namespace platform {

// Padded, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict: only the 64 alphabet characters and trailing padding; the length is a multiple of 4,
// padding is 0-2 "=" at the very end, and the unused bits of the last symbol are zero.
// Anything else (blanks, line breaks, other characters) is an error.
Result<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text);

// Lenient: every character outside the alphabet (blanks, line breaks, other bytes) is ignored,
// padding is optional and is where the data ends. An error only when the symbols left cannot
// form bytes (one dangling symbol) or data follows the padding.
Result<std::vector<std::uint8_t>> base64DecodeLenient(std::string_view text);

}  // namespace platform
