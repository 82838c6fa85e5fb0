#pragma once
// Operations over raw accessibility elements: attribute and action access, coordinate flipping
// between the bottom-left screen space and the top-left accessibility space, and text
// descriptions of elements and values for inspection. Failures answer none, 0 or false.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/accessibility.h"

struct UIElementUtilities {
  using Element = platform::AXUIElement;

  static pid_t processIdentifierOfUIElement(const Element& e);
  static std::vector<std::string> attributeNamesOfUIElement(const Element& e);
  static std::vector<std::string> actionNamesOfUIElement(const Element& e);
  static std::string descriptionOfAction(const std::string& action, const Element& e);
  static void performAction(const std::string& action, const Element& e);
  // The value, when the attribute is among the element's attribute names.
  static std::optional<platform::AXValue> valueOfAttribute(const std::string& attribute, const Element& e);
  static bool canSetAttribute(const std::string& attribute, const Element& e);
  // Parses the text into the attribute's current kind of value and sets it.
  static void setStringValue(const std::string& text, const std::string& attribute, const Element& e);
  static std::optional<Element> parentOfUIElement(const Element& e);
  static std::optional<std::string> roleOfUIElement(const Element& e);
  static std::optional<std::string> titleOfUIElement(const Element& e);
  static bool isApplicationUIElement(const Element& e);

  static platform::Point carbonScreenPointFromCocoaScreenPoint(platform::Point p);
  static platform::Rect flippedScreenBounds(const platform::Rect& r);
  static platform::Rect frameOfUIElement(const Element& e);

  static std::string stringDescriptionOfAXValue(const platform::AXValue& v, bool verbose);
  // "(null)" for none.
  static std::string descriptionOfValue(const std::optional<platform::AXValue>& v, bool verbose);
  static std::vector<std::string> lineageOfUIElement(const Element& e);
  static std::string lineageDescriptionOfUIElement(const Element& e);
  static std::optional<std::string> descriptionForUIElement(const Element& e, const std::string& attribute,
                                                            bool verbose);
  static std::string stringDescriptionOfUIElement(const Element& e);
  static std::string descriptionOfAXDescriptionOfUIElement(const Element& e);
  // Each attribute name with its description (not verbose); none where there is none.
  static std::map<std::string, std::optional<std::string>> attributeDictionaryOfUIElement(const Element& e);
};
