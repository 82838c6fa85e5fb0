/*
 * Encodes bytes as padded standard base64 and decodes it in two ways that share one decode table
 * and one group-to-bytes routine. The strict decoder works through 4-symbol groups and rejects
 * anything that is not canonical. The lenient decoder gathers symbols one at a time, skips
 * characters outside the alphabet, and decodes whatever whole or partial group is left at the end.
 */
#include "platform/crypto/base64.h"

#include <array>
#include <string>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value, or to -1 for a byte outside the alphabet; the table is built
// at compile time.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

// Turns 2-4 symbol values into bytes; answers false when the unused low bits are not zero.
bool emitGroup(const std::uint8_t* v, int count, std::vector<std::uint8_t>& out, bool requireZeroBits) {
  std::uint32_t bits = 0;
  // Packs the symbols into 24 bits, most significant first, with missing symbols as zeros.
  for (int i = 0; i < 4; ++i) bits = (bits << 6) | (i < count ? v[i] : 0);
  int bytes = count - 1;  // 2 symbols -> 1 byte, 3 -> 2, 4 -> 3
  if (requireZeroBits) {
    // The mask covers the bits below the bytes kept. Two symbols keep one byte, so the mask is
    // 0xFFFF and the 4 low bits of the second symbol must be zero.
    std::uint32_t unusedMask = (1u << (24 - 8 * bytes)) - 1;
    if (bytes < 3 && (bits & unusedMask) != 0) return false;
  }
  // Bytes are taken from the top of the 24 bits downward.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * i)));
  return true;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Reserves the exact size: 4 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One byte left over gives two symbols and "==", two bytes give three symbols and "=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint32_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// The error of a text that does not decode, naming where it went wrong.
Error notBase64(const std::string& why, std::size_t offset = std::string::npos) {
  std::string text = "not base64 text: " + why;
  if (offset != std::string::npos) text += " at offset " + std::to_string(offset);
  return dataError(std::move(text));
}

}  // namespace

Result<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return notBase64("its length " + std::to_string(text.size()) + " is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the last group may hold padding.
    bool last = i + 4 == text.size();
    std::uint8_t v[4];
    int count = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and only at the end.
        if (!last || j < 2) return notBase64("padding before the end", i + j);
        for (int k = j; k < 4; ++k) {
          if (text[i + k] != '=') return notBase64("data after the padding", i + k);
        }
        break;
      }
      std::int8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return notBase64("a character outside the alphabet", i + j);
      v[count++] = static_cast<std::uint8_t>(d);
    }
    // The padding rule leaves at least two symbols, so each group decodes to 1 to 3 bytes.
    if (!emitGroup(v, count, out, true)) return notBase64("unused bits set in the last symbol", i);
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64DecodeLenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint8_t v[4];
  int count = 0;
  bool padded = false;
  for (char c : text) {
    // After the first "=", only more "=" or skipped characters may follow.
    if (c == '=') {
      padded = true;
      continue;
    }
    std::int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) continue;  // blanks, line breaks and stray characters are ignored
    if (padded) return notBase64("data after the padding");
    v[count++] = static_cast<std::uint8_t>(d);
    if (count == 4) {
      // A full group cannot fail when its unused bits are not checked.
      emitGroup(v, 4, out, false);
      count = 0;
    }
  }
  // A single symbol carries 6 bits, which is less than a byte.
  if (count == 1) return notBase64("one symbol left over at the end");
  // A trailing group of 2 or 3 symbols gives 1 or 2 bytes, and its unused bits are not checked.
  if (count > 1) emitGroup(v, count, out, false);
  return out;
}

}  // namespace platform
