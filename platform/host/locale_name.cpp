/*
 * Splits a locale name into language, script and country. The modifier after '@' and the codeset
 * after '.' are cut off first; the rest is walked as pieces separated by '_' or '-'. The first
 * piece is the language. A four-letter alphabetic piece before any country is the script, and the
 * first two-letter or three-digit piece is the country. A script not found among the pieces comes
 * from a known modifier, and empty, C and POSIX names read as English.
 */
#include "platform/host/locale_name.h"

#include <cctype>
#include <map>

namespace platform {
namespace {

bool allAlpha(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isalpha(c)) return false;
  return !s.empty();
}

bool allDigits(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return !s.empty();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// glibc names a script through the locale's modifier ("sr_RS@latin").
std::string scriptFromModifier(const std::string& modifier) {
  static const std::map<std::string, std::string> scripts = {
      {"latin", "Latn"}, {"cyrillic", "Cyrl"}, {"devanagari", "Deva"}, {"arabic", "Arab"}};
  // The lookup ignores case; an unknown modifier gives an empty script.
  auto it = scripts.find(lower(modifier));
  return it == scripts.end() ? std::string() : it->second;
}

}  // namespace

LocaleParts parseLocaleName(const std::string& name) {
  std::string body = name;
  std::string modifier;
  // "sr_RS@latin" leaves body "sr_RS" and modifier "latin", giving sr, RS and the script Latn
  // below.
  if (auto at = body.find('@'); at != std::string::npos) {
    modifier = body.substr(at + 1);
    body.erase(at);
  }
  if (auto dot = body.find('.'); dot != std::string::npos) body.erase(dot);

  LocaleParts parts;
  if (body.empty() || body == "C" || body == "POSIX") {
    parts.language = "en";
    return parts;
  }
  // Both the POSIX "ll_CC" and the tag form "ll-Ssss-CC" are accepted.
  size_t start = 0;
  bool first = true;
  // With "<=", a trailing separator yields an empty last piece, which matches no rule and is
  // ignored.
  while (start <= body.size()) {
    size_t end = body.find_first_of("_-", start);
    std::string piece = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first) {
      parts.language = lower(piece);
      first = false;
    } else if (piece.size() == 4 && allAlpha(piece) && parts.script.empty() && parts.country.empty()) {
      parts.script = upper(piece.substr(0, 1)) + lower(piece.substr(1));
    } else if ((piece.size() == 2 && allAlpha(piece)) || (piece.size() == 3 && allDigits(piece))) {
      if (parts.country.empty()) parts.country = upper(piece);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.script.empty()) parts.script = scriptFromModifier(modifier);
  // A name starting with a separator, such as "_US", has an empty first piece and falls back to
  // "en".
  if (parts.language.empty()) parts.language = "en";
  return parts;
}

}  // namespace platform
