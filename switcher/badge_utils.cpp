/*
 * Finds an application's badge text by walking the Dock's accessibility tree: the Dock process's
 * element, its first child (the item list), then each item, matching a running item by its title
 * and returning its status label. Each failure along the way yields the empty string, so a caller
 * cannot tell "no badge" from "no Dock".
 */
#include "switcher/badge_utils.h"

#include "platform/desktop/desktop.h"
#include "switcher/accessibility/ua_accessibility_element.h"

std::string BadgeUtils::_realBadgeValueByName(const std::string& name) {
  auto desktop = platform::Desktop::current();
  if (!desktop) return "";
  const auto docks = desktop->workspace().runningApplicationsWithBundleIdentifier("com.apple.dock");
  if (docks.empty()) return "";
  // When several Dock processes are listed, the last one is read.
  auto dock = UAAccessibilityElement::initWithAXElement(
      platform::AXUIElementCreateApplication(docks.back()->processIdentifier()));
  if (!dock) return "";
  const auto lists = dock->arrayForKey("AXChildren");
  if (!lists || lists->empty() || lists->front().type != platform::AXValue::Type::Element) return "";
  auto list = UAAccessibilityElement::initWithAXElement(lists->front().element);
  if (!list) return "";
  const auto items = list->arrayForKey("AXChildren");
  if (!items) return "";
  for (const auto& value : *items) {
    if (value.type != platform::AXValue::Type::Element) continue;
    UAAccessibilityElement item(value.element);
    // Items of applications that aren't running are skipped, so a stale tile never matches.
    if (item.numberForKey("AXIsApplicationRunning").value_or(0) == 0) continue;
    if (item.stringForKey("AXTitle") != name) continue;
    return item.stringForKey("AXStatusLabel").value_or("");
  }
  return "";
}
