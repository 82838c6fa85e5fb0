#pragma once
// The shortcut classes' user-visible texts, looked up by their English key in the shortcut
// classes' own table; a key the table lacks shows "XXX".

#include <string>

std::string HKShortcutLocalizedString(const std::string& key);
// Replaces the first "%@" of the format with the argument.
std::string HKFormat(const std::string& format, const std::string& argument);
