#include "platform/text/single_byte_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<SingleByteTable> singleByteTable(const std::string& encoding) {
  if (encoding.empty()) return std::nullopt;
  const iconv_t cd = ::iconv_open("UTF-32LE", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  SingleByteTable table;
  bool singleByte = true;
  for (int byte = 0; byte < 256 && singleByte; ++byte) {
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // each byte from the initial state
    char in = static_cast<char>(byte);
    char* inPtr = &in;
    size_t inLeft = 1;
    unsigned char out[16];
    char* outPtr = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof out;
    const size_t done = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // Flush what a stateful converter may still hold back.
    if (done != static_cast<size_t>(-1)) ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    const size_t produced = sizeof out - outLeft;
    const bool failed = done == static_cast<size_t>(-1);
    if ((failed && errno == EINVAL) || (!failed && produced == 0)) {
      singleByte = false;  // the byte begins a longer sequence, or changes the converter's state
    } else if (failed || produced != 4) {
      table[byte] = -1;  // not a character of the encoding, or more than one character
    } else {
      const uint32_t cp = uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
      table[byte] = cp <= 0x10FFFF ? static_cast<int32_t>(cp) : -1;
    }
  }
  ::iconv_close(cd);
  if (!singleByte) return std::nullopt;
  return table;
}

}  // namespace platform
