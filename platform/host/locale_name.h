#pragma once
// Reading POSIX locale names ("zh_TW.UTF-8", "sr_RS@latin", "C") as language, script and region.

#include <string>

namespace platform {

struct LocaleParts {
  std::string language;  // "en"; "en" for the C and POSIX locales
  std::string script;    // "Latn", "Cyrl", "Hant"... or empty
  std::string country;   // "US" or empty
};

LocaleParts parseLocaleName(const std::string& name);

}  // namespace platform
