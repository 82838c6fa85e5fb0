#pragma once
// What an accessibility element offers, for inspection: the names of its attributes and actions,
// an action's description and the number of values of an attribute. Main thread only.

#include <string>
#include <vector>

#include "platform/desktop/accessibility.h"

namespace platform {

AXError AXUIElementCopyAttributeNames(const AXUIElement& element, std::vector<std::string>& out);
AXError AXUIElementCopyActionNames(const AXUIElement& element, std::vector<std::string>& out);
AXError AXUIElementCopyActionDescription(const AXUIElement& element, const std::string& action, std::string& out);
AXError AXUIElementGetAttributeValueCount(const AXUIElement& element, const std::string& attribute, long& out);

}  // namespace platform
