/*
 * Wraps one accessibility element and turns each attribute call into a typed answer, where a
 * failed call or a value of the wrong type becomes none, false, -1 or the null rectangle. frame()
 * reads position and size together, and the setters compare against it so that unchanged values
 * are not written again. The system-wide element is kept as one shared instance for the current
 * desktop.
 */
#include "switcher/accessibility/ua_accessibility_element.h"

#include <cmath>
#include <mutex>

#include "platform/desktop/desktop.h"

using namespace platform;

std::shared_ptr<UAAccessibilityElement> UAAccessibilityElement::initWithAXElement(const AXUIElement& element) {
  if (!element.isValid()) return nullptr;
  return std::make_shared<UAAccessibilityElement>(element);
}

std::string UAAccessibilityElement::description() const {
  return "UAAccessibilityElement <Title: " + stringForKey("AXTitle").value_or("(null)") +
         "> <pid: " + std::to_string(processIdentifier()) + ">";
}

pid_t UAAccessibilityElement::processIdentifier() const {
  pid_t pid = -1;
  if (AXUIElementGetPid(element_, pid) != kAXErrorSuccess) return -1;
  return pid;
}

bool UAAccessibilityElement::isSettable(const std::string& attribute) const {
  bool settable = false;
  // A failed query and an unsettable attribute both answer false, so isResizable() and isMovable()
  // are false for an element whose attributes cannot be queried.
  if (AXUIElementIsAttributeSettable(element_, attribute, settable) != kAXErrorSuccess) return false;
  return settable;
}

bool UAAccessibilityElement::isResizable() const { return isSettable("AXSize"); }
bool UAAccessibilityElement::isMovable() const { return isSettable("AXPosition"); }

std::optional<std::string> UAAccessibilityElement::stringForKey(const std::string& key) const {
  AXValue v;
  // A value of any other type, such as a number, answers none rather than being converted.
  if (AXUIElementCopyAttributeValue(element_, key, v) != kAXErrorSuccess || v.type != AXValue::Type::String)
    return std::nullopt;
  return v.string;
}

std::optional<double> UAAccessibilityElement::numberForKey(const std::string& key) const {
  AXValue v;
  if (AXUIElementCopyAttributeValue(element_, key, v) != kAXErrorSuccess) return std::nullopt;
  if (v.type == AXValue::Type::Number) return v.number;
  // Booleans come back as 1.0 or 0.0, so callers can test flags as numbers.
  if (v.type == AXValue::Type::Boolean) return v.boolean ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<std::vector<AXValue>> UAAccessibilityElement::arrayForKey(const std::string& key) const {
  std::vector<AXValue> out;
  if (AXUIElementCopyAttributeValues(element_, key, 0, 100, out) != kAXErrorSuccess) return std::nullopt;
  return out;
}

std::shared_ptr<UAAccessibilityElement> UAAccessibilityElement::elementForKey(const std::string& key) const {
  AXValue v;
  if (AXUIElementCopyAttributeValue(element_, key, v) != kAXErrorSuccess || v.type != AXValue::Type::Element)
    return nullptr;
  return initWithAXElement(v.element);
}

Rect UAAccessibilityElement::frame() const {
  AXValue pos, size;
  // Both attributes must be read and must have the right types; if either fails, the whole frame
  // is the null rectangle.
  if (AXUIElementCopyAttributeValue(element_, "AXPosition", pos) != kAXErrorSuccess ||
      AXUIElementCopyAttributeValue(element_, "AXSize", size) != kAXErrorSuccess || pos.type != AXValue::Type::Point ||
      size.type != AXValue::Type::Size)
    return Rect::null();
  return Rect(pos.point, size.size);
}

void UAAccessibilityElement::setPosition(Point p) {
  const Rect f = frame();
  // Skips the write when the element already stands at the point. A null frame always leads to a
  // write.
  if (!f.isNull() && f.origin.x == p.x && f.origin.y == p.y) return;
  AXUIElementSetAttributeValue(element_, "AXPosition", AXValue::ofPoint(p));
}

void UAAccessibilityElement::setSize(Size s) {
  const Rect f = frame();
  if (!f.isNull() && f.size.width == s.width && f.size.height == s.height) return;
  AXUIElementSetAttributeValue(element_, "AXSize", AXValue::ofSize(s));
}

void UAAccessibilityElement::setFrame(const Rect& r, Size threshold) {
  const Rect current = frame();
  bool sized = false;
  // Resizes only a resizable element whose width or height differs by at least the threshold. With
  // the one-argument overload's 25 by 25, going from 800x600 to 810x600 differs by 10 and 0, so
  // only the position may be written.
  if (isResizable() && (std::abs(current.size.width - r.size.width) >= threshold.width ||
                        std::abs(current.size.height - r.size.height) >= threshold.height)) {
    setSize(r.size);
    sized = true;
  }
  if (current.origin.x != r.origin.x || current.origin.y != r.origin.y) setPosition(r.origin);
  // A window moved to another screen may have been constrained there; size it once more.
  if (sized) setSize(r.size);
}

std::shared_ptr<UASystemWideElement> UASystemWideElement::systemWideElement() {
  static std::mutex mutex;
  static std::shared_ptr<UASystemWideElement> shared;
  static std::weak_ptr<Desktop> madeFor;
  std::lock_guard<std::mutex> lock(mutex);
  auto desktop = Desktop::current();
  // The wrapper is rebuilt whenever the current desktop is not the one it was made for. The mutex
  // keeps concurrent callers from building two.
  if (!shared || madeFor.lock() != desktop) {
    shared = std::make_shared<UASystemWideElement>(AXUIElementCreateSystemWide());
    madeFor = desktop;
  }
  return shared;
}

bool UAUniversalAccessHelper::isAccessibilityTrusted() { return AXIsProcessTrusted(); }
bool UAUniversalAccessHelper::accessibilityEnabled() { return AXAPIEnabled(); }

UAUniversalAccessHelper::Alert UAUniversalAccessHelper::permissionAlert(const std::string& name) {
  // Only builds the texts from the given name; no alert is shown here.
  return Alert{name + " Requires Universal Access",
               "For " + name +
                   " to function properly, access for assistive devices must be enabled first.\n\n"
                   "To enable this feature, click \"Enable access for assistive devices\" in the "
                   "Universal Access pane of System Preferences.",
               "Open Universal Access", "Dismiss"};
}
