#pragma once
// Random (version 4) UUIDs as text.

#include <string>
#include <string_view>

#include "platform/data/result.h"

namespace platform {

// A new random UUID, upper-case, "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX"; an error when the secure
// generator fails.
Result<std::string> uuidV4String();

// 15 random upper-case hex digits (60 bits), from the same source: for an id that need only be
// unique among the few thousand a process holds at a time, short enough for a string to keep
// without a heap allocation; an error when the secure generator fails.
Result<std::string> shortRandomId();

// Whether the text is a UUID in the 8-4-4-4-12 hex form (either case, any version).
bool isUuidString(std::string_view text);

}  // namespace platform
