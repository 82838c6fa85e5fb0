#pragma once
// User-visible texts are looked up with their English text as the key; a text without a
// translation for the current language is shown in English.

#include <map>
#include <string>
#include <string_view>

namespace platform {

// The text for the current language, or englishText itself when there is no translation.
std::string localized(std::string_view englishText);

// The current language: the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG, reduced to
// its language code ("de_DE.UTF-8" -> "de"); "en" when none is set or the value is "C"/"POSIX".
std::string currentLanguage();

// Installs (replacing) the table of one language: English text -> translated text.
void setLocalizationTable(const std::string& language, std::map<std::string, std::string> table);

// Forces the language (tests, or a setting); an empty string returns to the environment's.
void setLanguageOverride(const std::string& language);

}  // namespace platform
