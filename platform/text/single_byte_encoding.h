#pragma once
// The characters of an encoding that gives every character one byte (windows-1252, ISO-8859-15,
// KOI8-R, ...), as the C library's converters (iconv) know them: a table of 256 code points, for
// readers that take such a table rather than a converter (the XML parser's encodings it does not
// know itself).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Each byte's Unicode code point; -1 for a byte the encoding does not use.
using SingleByteTable = std::array<int32_t, 256>;

// The table of the encoding by its name (as iconv names it; case does not matter). None when the
// name is unknown or the encoding is not one byte per character (Shift_JIS, UTF-7, ISO-2022-JP:
// a byte of those may need another before it means anything).
std::optional<SingleByteTable> singleByteTable(const std::string& encoding);

}  // namespace platform
