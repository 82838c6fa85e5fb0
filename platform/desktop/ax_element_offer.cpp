/*
 * Answers what an element offers by calling the attribute-reading and pid functions of the
 * accessibility interface, not by reading the model. Attribute names come from probing a fixed
 * list, action names from the element's kind once its pid lookup succeeds, and an action's
 * description from those action names. A value count comes from reading the attribute and
 * measuring its array.
 */
#include "platform/desktop/ax_element_offer.h"

namespace platform {

namespace {
// Every attribute the desktop's elements may answer; an element has those it does not refuse
// as unsupported (an attribute without a value right now still counts).
constexpr const char* kKnownAttributes[] = {
    "AXRole",
    "AXSubrole",
    "AXTitle",
    "AXParent",
    "AXChildren",
    "AXWindows",
    "AXPosition",
    "AXSize",
    "AXMinimized",
    "AXMain",
    "AXHidden",
    "AXFrontmost",
    "AXFocusedApplication",
    "AXFocusedWindow",
    "AXMainWindow",
    "AXStatusLabel",
    "AXIsApplicationRunning",
    "AXDescription",
};
}  // namespace

AXError AXUIElementCopyAttributeNames(const AXUIElement& element, std::vector<std::string>& out) {
  out.clear();
  bool any = false;
  AXError last = kAXErrorSuccess;
  for (const char* name : kKnownAttributes) {
    AXValue v;
    const AXError err = AXUIElementCopyAttributeValue(element, name, v);
    if (err == kAXErrorSuccess || err == kAXErrorNoValue) {
      out.emplace_back(name);
      any = true;
    } else if (err != kAXErrorAttributeUnsupported) {
      last = err;
    }
  }
  // When nothing was found, this returns the last error other than unsupported, else success with
  // an empty list, as when every attribute is refused as unsupported.
  return any ? kAXErrorSuccess : (last == kAXErrorSuccess ? kAXErrorSuccess : last);
}

AXError AXUIElementCopyActionNames(const AXUIElement& element, std::vector<std::string>& out) {
  out.clear();
  pid_t pid = 0;
  if (element.kind() != AXUIElement::Kind::SystemWide) {
    const AXError err = AXUIElementGetPid(element, pid);
    if (err != kAXErrorSuccess) return err;
  }
  // The pid lookup above only validates the element; only a window offers AXRaise.
  if (element.kind() == AXUIElement::Kind::Window) out.emplace_back("AXRaise");
  return kAXErrorSuccess;
}

AXError AXUIElementCopyActionDescription(const AXUIElement& element, const std::string& action, std::string& out) {
  std::vector<std::string> actions;
  const AXError err = AXUIElementCopyActionNames(element, actions);
  if (err != kAXErrorSuccess) return err;
  for (const auto& a : actions)
    if (a == action) {
      out = action == "AXRaise" ? "raise" : action;
      return kAXErrorSuccess;
    }
  return kAXErrorActionUnsupported;
}

AXError AXUIElementGetAttributeValueCount(const AXUIElement& element, const std::string& attribute, long& out) {
  AXValue v;
  const AXError err = AXUIElementCopyAttributeValue(element, attribute, v);
  if (err != kAXErrorSuccess) return err;
  // A value that is not an array fails with IllegalArgument and leaves out untouched.
  if (v.type != AXValue::Type::Array) return kAXErrorIllegalArgument;
  out = static_cast<long>(v.array.size());
  return kAXErrorSuccess;
}

}  // namespace platform
