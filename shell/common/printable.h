#pragma once
// The shell prints outside text through the platform's escaping (platform/text/printable.h).

#include "platform/text/printable.h"

using platform::printable;
