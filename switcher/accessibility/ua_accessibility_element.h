#pragma once
// A wrapper over one accessibility element of another process, with typed reads of its
// attributes, writes of its frame (accessibility coordinates: top-left origin, y down) and its
// process id. Failed calls answer none, false, -1 or the null rectangle.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/accessibility.h"

class UAAccessibilityElement {
 public:
  // A wrapper over the element; none for an invalid element.
  static std::shared_ptr<UAAccessibilityElement> initWithAXElement(const platform::AXUIElement& element);
  explicit UAAccessibilityElement(platform::AXUIElement element) : element_(std::move(element)) {}
  virtual ~UAAccessibilityElement() = default;

  const platform::AXUIElement& axElementRef() const { return element_; }
  bool isEqual(const UAAccessibilityElement& other) const { return element_ == other.element_; }
  size_t hash() const { return element_.hash(); }
  std::shared_ptr<UAAccessibilityElement> copy() const { return std::make_shared<UAAccessibilityElement>(element_); }
  std::string description() const;

  pid_t processIdentifier() const;
  bool isResizable() const;
  bool isMovable() const;

  std::optional<std::string> stringForKey(const std::string& key) const;
  // Numbers and booleans (1 or 0).
  std::optional<double> numberForKey(const std::string& key) const;
  // Up to 100 values from index 0.
  std::optional<std::vector<platform::AXValue>> arrayForKey(const std::string& key) const;
  std::shared_ptr<UAAccessibilityElement> elementForKey(const std::string& key) const;

  platform::Rect frame() const;
  void setPosition(platform::Point p);
  void setSize(platform::Size s);
  void setFrame(const platform::Rect& r) { setFrame(r, platform::Size{25, 25}); }
  void setFrame(const platform::Rect& r, platform::Size threshold);

 private:
  bool isSettable(const std::string& attribute) const;
  platform::AXUIElement element_;
};

class UASystemWideElement : public UAAccessibilityElement {
 public:
  // One shared wrapper of the system-wide element (per desktop).
  static std::shared_ptr<UASystemWideElement> systemWideElement();
  using UAAccessibilityElement::UAAccessibilityElement;
};

class UAUniversalAccessHelper {
 public:
  static bool isAccessibilityTrusted();
  static bool accessibilityEnabled();
  // The permission alert's texts for the application's bundle name.
  struct Alert {
    std::string title, message, defaultButton, otherButton;
  };
  static Alert permissionAlert(const std::string& bundleName);
};
