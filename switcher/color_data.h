#pragma once
// Colours stored in the settings as data, in one strict form of our own: the four bytes "RGBA"
// followed by red, green, blue and alpha as big-endian IEEE-754 doubles (36 bytes). Anything else
// (another length, another tag, a component that is not a number from 0 to 1) decodes to none,
// and readers then use their default.

#include <optional>
#include <string_view>

#include "platform/data/value.h"
#include "platform/desktop/color.h"

platform::Bytes archivedColorData(const platform::Color& color);
std::optional<platform::Color> unarchiveColorData(const platform::Bytes& data);
// The colour stored under the key; none when nothing, something other than data, or malformed
// data is stored there.
std::optional<platform::Color> colorForKey(std::string_view key);
void setColorForKey(const platform::Color& color, std::string_view key);
// Whether data (of any content) is stored under the key; what "missing" means for colours.
bool hasDataForKey(std::string_view key);
