#pragma once
// Random (version 4) UUIDs as text.

#include <string>
#include <string_view>

#include "platform/data/result.h"

namespace platform {

// A new random UUID, upper-case, "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX"; an error when the secure
// generator fails.
Result<std::string> uuidV4String();

// Whether the text is a UUID in the 8-4-4-4-12 hex form (either case, any version).
bool isUuidString(std::string_view text);

}  // namespace platform
