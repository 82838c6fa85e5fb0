/*
 * Reads, sets and describes raw accessibility elements through the platform's accessibility calls,
 * turning failures into none, zero, false or an empty list. Attribute reads first check the
 * element's attribute names, so an absent attribute never reaches the copy call. Points and frames
 * are converted between screen spaces with the desktop's screen layout. The description helpers
 * build inspection text from roles, titles, values, parent chains and actions.
 */
#include "switcher/accessibility/ui_element_utilities.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/desktop/ax_element_offer.h"
#include "platform/desktop/desktop.h"

using namespace platform;

namespace {
std::string format(const char* fmt, double a, double b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// A number as the platform's plain description writes it.
std::string plainNumber(double n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", n);
  return buf;
}

std::optional<std::string> stringAttribute(const AXUIElement& e, const char* attribute) {
  const auto v = UIElementUtilities::valueOfAttribute(attribute, e);
  if (!v || v->type != AXValue::Type::String) return std::nullopt;
  return v->string;
}
}  // namespace

pid_t UIElementUtilities::processIdentifierOfUIElement(const Element& e) {
  pid_t pid = 0;
  return AXUIElementGetPid(e, pid) == kAXErrorSuccess ? pid : 0;
}

std::vector<std::string> UIElementUtilities::attributeNamesOfUIElement(const Element& e) {
  std::vector<std::string> names;
  // The list is cleared on failure, so callers see a failure as an element with no names.
  if (AXUIElementCopyAttributeNames(e, names) != kAXErrorSuccess) names.clear();
  return names;
}

std::vector<std::string> UIElementUtilities::actionNamesOfUIElement(const Element& e) {
  std::vector<std::string> names;
  if (AXUIElementCopyActionNames(e, names) != kAXErrorSuccess) names.clear();
  return names;
}

std::string UIElementUtilities::descriptionOfAction(const std::string& action, const Element& e) {
  std::string text;
  AXUIElementCopyActionDescription(e, action, text);
  return text;
}

void UIElementUtilities::performAction(const std::string& action, const Element& e) {
  AXUIElementPerformAction(e, action);
}

// Each read makes two calls, one for the names list and one for the copy; an attribute missing
// from the list gives none even if copying it would succeed.
std::optional<AXValue> UIElementUtilities::valueOfAttribute(const std::string& attribute, const Element& e) {
  const auto names = attributeNamesOfUIElement(e);
  if (std::find(names.begin(), names.end(), attribute) == names.end()) return std::nullopt;
  AXValue v;
  if (AXUIElementCopyAttributeValue(e, attribute, v) != kAXErrorSuccess) return std::nullopt;
  return v;
}

bool UIElementUtilities::canSetAttribute(const std::string& attribute, const Element& e) {
  bool settable = false;
  return AXUIElementIsAttributeSettable(e, attribute, settable) == kAXErrorSuccess && settable;
}

// Point text must read like "x=10 y=20" and size text like "w=300 h=200", which is also how the
// non-verbose descriptions print them. Text that does not parse to both numbers leaves the
// attribute unchanged.
void UIElementUtilities::setStringValue(const std::string& text, const std::string& attribute, const Element& e) {
  const auto names = attributeNamesOfUIElement(e);
  if (std::find(names.begin(), names.end(), attribute) == names.end()) return;
  AXValue current;
  if (AXUIElementCopyAttributeValue(e, attribute, current) != kAXErrorSuccess) return;
  double a = 0, b = 0;
  switch (current.type) {
    case AXValue::Type::Point:
      if (std::sscanf(text.c_str(), "x=%lg y=%lg", &a, &b) == 2)
        AXUIElementSetAttributeValue(e, attribute, AXValue::ofPoint({a, b}));
      return;
    case AXValue::Type::Size:
      if (std::sscanf(text.c_str(), "w=%lg h=%lg", &a, &b) == 2)
        AXUIElementSetAttributeValue(e, attribute, AXValue::ofSize({a, b}));
      return;
    case AXValue::Type::String: AXUIElementSetAttributeValue(e, attribute, AXValue::ofString(text)); return;
    // Number and boolean attributes both take strtod's reading of the text, which is 0 when the
    // text does not begin with a number.
    case AXValue::Type::Number:
    case AXValue::Type::Boolean:
      AXUIElementSetAttributeValue(e, attribute, AXValue::ofNumber(std::strtod(text.c_str(), nullptr)));
      return;
    default: return;
  }
}

std::optional<AXUIElement> UIElementUtilities::parentOfUIElement(const Element& e) {
  const auto v = valueOfAttribute("AXParent", e);
  if (!v || v->type != AXValue::Type::Element) return std::nullopt;
  return v->element;
}

std::optional<std::string> UIElementUtilities::roleOfUIElement(const Element& e) {
  return stringAttribute(e, "AXRole");
}
std::optional<std::string> UIElementUtilities::titleOfUIElement(const Element& e) {
  return stringAttribute(e, "AXTitle");
}
bool UIElementUtilities::isApplicationUIElement(const Element& e) {
  return roleOfUIElement(e) == std::string("AXApplication");
}

// The last screen whose frame holds the point decides, and the point is flipped against that
// screen's height alone: with a height of 900, y 100 becomes 799. A point on no screen gives the
// origin.
Point UIElementUtilities::carbonScreenPointFromCocoaScreenPoint(Point p) {
  auto d = Desktop::current();
  if (!d) return {0, 0};
  std::optional<Screen> found;
  for (const auto& s : d->screenLayout().screens())
    if (s.frame.contains(p)) found = s;  // the last one that holds the point
  if (!found) return {0, 0};
  return {p.x, found->frame.height() - p.y - 1};
}

// The flip is about the top edge of the first screen. With that top at 900, a rectangle at y 100
// that is 200 high ends 300 from the bottom, so it starts 600 from the top. With no desktop or no
// screens the top is 0.
Rect UIElementUtilities::flippedScreenBounds(const Rect& r) {
  auto d = Desktop::current();
  const double top = d && !d->screenLayout().screens().empty()
                         ? d->screenLayout().screens()[0].frame.origin.y + d->screenLayout().screens()[0].frame.height()
                         : 0;
  return Rect(r.origin.x, top - (r.origin.y + r.size.height), r.size.width, r.size.height);
}

// Position and size must both be present and of the right kinds; otherwise the result is an empty
// rectangle at the origin.
Rect UIElementUtilities::frameOfUIElement(const Element& e) {
  const auto position = valueOfAttribute("AXPosition", e);
  const auto size = valueOfAttribute("AXSize", e);
  if (!position || !size || position->type != AXValue::Type::Point || size->type != AXValue::Type::Size)
    return Rect(0, 0, 0, 0);
  return flippedScreenBounds(Rect(position->point, size->size));
}

std::string UIElementUtilities::stringDescriptionOfAXValue(const AXValue& v, bool verbose) {
  switch (v.type) {
    case AXValue::Type::Point: return format(verbose ? "<AXPointValue x=%g y=%g>" : "x=%g y=%g", v.point.x, v.point.y);
    case AXValue::Type::Size:
      return format(verbose ? "<AXSizeValue w=%g h=%g>" : "w=%g h=%g", v.size.width, v.size.height);
    default: return "AXValue???";
  }
}

std::string UIElementUtilities::descriptionOfValue(const std::optional<AXValue>& v, bool verbose) {
  if (!v) return "(null)";
  switch (v->type) {
    case AXValue::Type::None: return "(null)";
    case AXValue::Type::Point:
    case AXValue::Type::Size: return stringDescriptionOfAXValue(*v, verbose);
    case AXValue::Type::Array: return "<array of size " + std::to_string(v->array.size()) + ">";
    // An element prints as its role, with its title in curly quotes when the title is not empty;
    // an element without a role prints as the bare "<AXUIElement>".
    case AXValue::Type::Element: {
      const auto role = roleOfUIElement(v->element);
      if (!role) return "<AXUIElement>";
      const auto title = titleOfUIElement(v->element);
      if (title && !title->empty()) return "<" + *role + ": \u201C" + *title + "\u201D>";
      return "<" + *role + ">";
    }
    case AXValue::Type::String: return v->string;
    case AXValue::Type::Number: return plainNumber(v->number);
    case AXValue::Type::Boolean: return v->boolean ? "1" : "0";
  }
  return "(null)";
}

// Walks up through AXParent until a parent is missing or 64 elements are collected, then reverses
// the list so the outermost ancestor comes first.
std::vector<std::string> UIElementUtilities::lineageOfUIElement(const Element& e) {
  std::vector<std::string> out;
  std::optional<AXUIElement> current = e;
  // A parent chain is short; the bound only guards against a cycle.
  for (int depth = 0; current && depth < 64; ++depth) {
    out.push_back(descriptionOfValue(AXValue::ofElement(*current), false));
    current = parentOfUIElement(*current);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Each line is indented one space more than the line before, so the element itself is indented
// deepest.
std::string UIElementUtilities::lineageDescriptionOfUIElement(const Element& e) {
  std::string out, indent;
  for (const auto& line : lineageOfUIElement(e)) {
    out += indent + line + "\n";
    indent += " ";
  }
  return out;
}

std::optional<std::string> UIElementUtilities::descriptionForUIElement(const Element& e, const std::string& attribute,
                                                                       bool verbose) {
  // Children and rows are counted rather than copied, which spares copying a large array; when
  // counting fails, the value is copied like any other.
  if (attribute == "AXChildren" || attribute == "AXRows") {
    long count = 0;
    if (AXUIElementGetAttributeValueCount(e, attribute, count) == kAXErrorSuccess)
      return "<array of size " + std::to_string(count) + ">";
  }
  AXValue v;
  if (AXUIElementCopyAttributeValue(e, attribute, v) != kAXErrorSuccess) return std::nullopt;
  return descriptionOfValue(v, verbose);
}

std::string UIElementUtilities::stringDescriptionOfUIElement(const Element& e) {
  std::string out = lineageDescriptionOfUIElement(e);
  const auto attributes = attributeNamesOfUIElement(e);
  if (!attributes.empty()) {
    out += "\nAttributes:\n";
    // Settable attributes are marked "(W)", and a value that cannot be copied is shown as
    // "(null)".
    for (const auto& name : attributes)
      out += "   " + name + (canSetAttribute(name, e) ? " (W)" : "") + ":  \u201C" +
             descriptionForUIElement(e, name, false).value_or("(null)") + "\u201D\n";
  }
  const auto actions = actionNamesOfUIElement(e);
  if (!actions.empty()) {
    out += "\nActions:\n";
    for (const auto& name : actions) out += "   " + name + " - " + descriptionOfAction(name, e) + "\n";
  }
  return out;
}

// An absent description and an empty one both give "No Description".
std::string UIElementUtilities::descriptionOfAXDescriptionOfUIElement(const Element& e) {
  const auto text = stringAttribute(e, "AXDescription");
  return text && !text->empty() ? *text : "No Description";
}

std::map<std::string, std::optional<std::string>> UIElementUtilities::attributeDictionaryOfUIElement(const Element& e) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& name : attributeNamesOfUIElement(e)) out[name] = descriptionForUIElement(e, name, false);
  return out;
}
