#pragma once
// Text from outside (application names, window titles, file names, keys of a JSON file, a
// server's reply) as it goes to the terminal, into the transcript and into messages: one line
// that cannot forge another. Control characters become escapes ("\n", "\t", "\x1b"), and so do
// the Unicode line separators and the direction overrides that could make a line read as
// something else; a backslash is doubled, so an escape in the text itself stays told apart.
// Bytes that are not well-formed UTF-8 become "\xff" escapes too. Everything else, UTF-8
// included, is kept.

#include <string>
#include <string_view>

namespace platform {

std::string printable(std::string_view text);

}  // namespace platform
