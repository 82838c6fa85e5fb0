/*
 * Decodes UTF-8 one character at a time, and forEachCharacter walks a string by the bytes each
 * decode consumed. Every public function therefore agrees on where characters start and which
 * bytes are invalid. An invalid subpart stands for one U+FFFD, which is one UTF-16 unit. Length,
 * validation, sanitising, prefix cutting and conversion to UTF-16 are callbacks over that walk.
 * utf16ToUtf8 goes the other way, pairing surrogates and encoding with appendUtf8.
 */
#include "platform/text/utf16.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// When valid is false, codePoint is U+FFFD and length is the number of bytes the replacement
// covers.
struct Decoded {
  char32_t codePoint;
  std::size_t length;  // bytes consumed (at least 1)
  bool valid;
};

// Decodes one character at s[0..n). An ill-formed sequence yields U+FFFD for its maximal
// subpart (the longest prefix that could still have begun a valid character), the way Unicode
// recommends; decoding then resumes right after that subpart.
Decoded decodeOne(const unsigned char* s, std::size_t n) {
  unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  // Only the second byte has a narrower range, and only after E0, ED, F0 and F4; every later byte
  // takes 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms, so they join F5..FF and stray continuation bytes in
  // the final branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text ending mid-character replaces what is there. Example: E2 82 at the end gives n = 2, so
    // k = 2 returns U+FFFD with length 2.
    if (k >= n) return {kReplacement, k, false};
    unsigned char b = s[k];
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    // Only the good prefix is consumed. Example: E0 80 80 fails at k = 1 with length 1, and each
    // 80 then decodes alone, giving three replacements.
    if (b < min || b > max) return {kReplacement, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// cp must be at most U+10FFFF, which every caller here ensures. Example: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t unitsOf(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// Calls fn(decoded, bytePosition) for every character; stops early when fn answers false.
template <typename Fn>
void forEachCharacter(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded d = decodeOne(s + i, text.size() - i);
    // d.length is at least 1, so the walk always advances, and an invalid subpart is skipped
    // whole.
    if (!fn(d, i)) return;
    i += d.length;
  }
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  forEachCharacter(utf8, [&](const Decoded& d, std::size_t) {
    units += unitsOf(d.codePoint);
    return true;
  });
  return units;
}

bool isValidUtf8(std::string_view bytes) {
  bool valid = true;
  forEachCharacter(bytes, [&](const Decoded& d, std::size_t) {
    // The walk stops at the first invalid character. Empty text stays valid.
    valid = d.valid;
    return valid;
  });
  return valid;
}

std::string sanitizeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  forEachCharacter(bytes, [&](const Decoded& d, std::size_t pos) {
    if (d.valid) {
      // Valid characters are copied as their original bytes rather than re-encoded.
      out.append(bytes.substr(pos, d.length));
    } else {
      appendUtf8(out, kReplacement);
    }
    return true;
  });
  return out;
}

std::string utf16Prefix(std::string_view utf8, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t cutAt = utf8.size();  // byte position of the first character left out
  bool allValid = true;
  forEachCharacter(utf8, [&](const Decoded& d, std::size_t pos) {
    std::size_t u = unitsOf(d.codePoint);
    // Example: with maxUnits 3 and "ab" followed by U+1F600, the emoji needs units 3 and 4. So
    // cutAt is 2 and the result is "ab", two units.
    if (units + u > maxUnits) {  // also a pair that would straddle the limit
      cutAt = pos;
      return false;
    }
    units += u;
    // Only kept characters count, so invalid bytes after the cut never force sanitising.
    allValid = allValid && d.valid;
    return true;
  });
  std::string_view kept = utf8.substr(0, cutAt);
  // A replacement is one unit, the same as the invalid subpart it stands for, so sanitising keeps
  // the unit count.
  return allValid ? std::string(kept) : sanitizeUtf8(kept);
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // No character takes more UTF-16 units than it has bytes, so this reserve is enough.
  out.reserve(utf8.size());
  forEachCharacter(utf8, [&](const Decoded& d, std::size_t) {
    char32_t cp = d.codePoint;
    // Example: U+1F600 less 0x10000 is 0xF600, giving the pair D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    return true;
  });
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // A lone unit encodes to at most three bytes, and a pair of two units to four.
  out.reserve(utf16.size() * 3);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        appendUtf8(out, cp);
        ++i;
      } else {
        // Only the high surrogate is replaced; the unit after it is handled on its own next turn.
        appendUtf8(out, kReplacement);  // lone high surrogate
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);  // lone low surrogate
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace platform
