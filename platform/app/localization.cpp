/*
 * Keeps translation tables and a language override in one process-wide registry guarded by a
 * shared_mutex. Lookups take a shared lock and installers take an exclusive one. The override wins
 * over the environment whenever it is non-empty.
 */
#include "platform/app/localization.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace platform {
namespace {

struct Localizations {
  std::shared_mutex lock;
  std::map<std::string, std::map<std::string, std::string>> tables;  // language -> table
  std::string languageOverride;
};

// A function-local static is built on first use, and its construction is thread-safe.
Localizations& localizations() {
  static Localizations instance;
  return instance;
}

// "de_DE.UTF-8@euro" -> "de"; "" for the neutral locales.
std::string languageCode(std::string value) {
  // "pt-BR" becomes "pt", and "C.UTF-8" becomes "C", which then maps to "".
  std::size_t end = value.find_first_of("_.@-");
  if (end != std::string::npos) value.resize(end);
  if (value == "C" || value == "POSIX") return "";
  return value;
}

std::string environmentLanguage() {
  // LANGUAGE counts only when its first entry yields a code. Otherwise, as for "C", the search
  // goes on to the LC variables.
  if (const char* language = std::getenv("LANGUAGE"); language != nullptr && *language != '\0') {
    std::string first(language);
    std::size_t colon = first.find(':');
    if (colon != std::string::npos) first.resize(colon);
    std::string code = languageCode(first);
    if (!code.empty()) return code;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first of these that is set decides, even when it is neutral, which gives "en". Later
    // ones are not consulted.
    if (value != nullptr && *value != '\0') {
      std::string code = languageCode(value);
      return code.empty() ? "en" : code;
    }
  }
  return "en";
}

}  // namespace

std::string currentLanguage() {
  {
    // The shared lock is released before the environment is read.
    std::shared_lock<std::shared_mutex> guard(localizations().lock);
    if (!localizations().languageOverride.empty()) return localizations().languageOverride;
  }
  return environmentLanguage();
}

std::string localized(std::string_view englishText) {
  // currentLanguage takes the same lock itself, so it is called before this lock is held.
  std::string language = currentLanguage();
  std::shared_lock<std::shared_mutex> guard(localizations().lock);
  auto table = localizations().tables.find(language);
  if (table != localizations().tables.end()) {
    // The key is copied because the map's comparator compares std::string only.
    auto entry = table->second.find(std::string(englishText));
    if (entry != table->second.end()) return entry->second;
  }
  return std::string(englishText);
}

void setLocalizationTable(const std::string& language, std::map<std::string, std::string> table) {
  std::unique_lock<std::shared_mutex> guard(localizations().lock);
  localizations().tables[language] = std::move(table);
}

void setLanguageOverride(const std::string& language) {
  std::unique_lock<std::shared_mutex> guard(localizations().lock);
  localizations().languageOverride = language;
}

}  // namespace platform
