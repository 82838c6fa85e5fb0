/*
 * Declares the element and attribute-value types and the free functions that callers use on
 * elements. Each function returns an AXError and hands its results back through a reference
 * parameter. An element is identified by its kind, process id, a numeric id and its desktop. It
 * holds the desktop weakly, so keeping an element does not keep the desktop alive. An AXValue
 * carries a Type tag that names which one of its fields is meaningful; the other fields keep their
 * defaults.
 */
#pragma once
// The accessibility interface over the simulated desktop: elements for applications, their
// windows, the Dock's item list and its items, and the system-wide element; attributes read live
// from the model. Elements are small values; two made separately for the same thing are equal.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/geometry.h"

namespace platform {

class Desktop;

using AXError = int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorActionUnsupported = -25206;
inline constexpr AXError kAXErrorAPIDisabled = -25211;
inline constexpr AXError kAXErrorNoValue = -25212;

class AXUIElement {
 public:
  // Invalid is the default-constructed kind, and isValid looks only at the kind, so an element
  // made with any other kind counts as valid even after its desktop is gone.
  enum class Kind { Invalid, SystemWide, Application, Window, DockList, DockItem };
  AXUIElement() = default;
  AXUIElement(std::weak_ptr<Desktop> desktop, Kind kind, pid_t pid, uint64_t id)
      : desktop_(std::move(desktop)), kind_(kind), pid_(pid), id_(id) {}

  bool isValid() const { return kind_ != Kind::Invalid; }
  Kind kind() const { return kind_; }
  pid_t pid() const { return pid_; }
  uint64_t id() const { return id_; }
  // Empty once the desktop has been destroyed, and for a default-constructed element.
  std::shared_ptr<Desktop> desktop() const { return desktop_.lock(); }
  // Mixes id, pid and kind but not the desktop. Elements that compare equal share those three, so
  // they always hash alike, while elements of different desktops with the same three values
  // collide.
  size_t hash() const {
    return (std::hash<uint64_t>{}(id_)*31 + static_cast<size_t>(pid_)) * 7 + static_cast<size_t>(kind_);
  }
  // Desktops are compared by owner with owner_before in both directions rather than by locking.
  // The result therefore still holds after the desktop is destroyed: two elements made from the
  // same desktop stay equal, and two default-constructed elements, both with empty pointers, are
  // equal too.
  friend bool operator==(const AXUIElement& a, const AXUIElement& b) {
    return a.kind_ == b.kind_ && a.pid_ == b.pid_ && a.id_ == b.id_ && !a.desktop_.owner_before(b.desktop_) &&
           !b.desktop_.owner_before(a.desktop_);
  }

 private:
  std::weak_ptr<Desktop> desktop_;
  Kind kind_ = Kind::Invalid;
  pid_t pid_ = 0;
  uint64_t id_ = 0;
};

// An attribute value: none, a boolean, a number, a string, an element, an array, a point or a size.
struct AXValue {
  // Only the field named by the tag is meaningful; the factories below set the tag and that one
  // field.
  enum class Type { None, Boolean, Number, String, Element, Array, Point, Size };
  Type type = Type::None;
  bool boolean = false;
  double number = 0;
  std::string string;
  AXUIElement element;
  std::vector<AXValue> array;
  Point point;
  Size size;

  static AXValue ofBool(bool b) {
    AXValue v;
    v.type = Type::Boolean;
    v.boolean = b;
    return v;
  }
  static AXValue ofNumber(double n) {
    AXValue v;
    v.type = Type::Number;
    v.number = n;
    return v;
  }
  static AXValue ofString(std::string s) {
    AXValue v;
    v.type = Type::String;
    v.string = std::move(s);
    return v;
  }
  static AXValue ofElement(AXUIElement e) {
    AXValue v;
    v.type = Type::Element;
    v.element = std::move(e);
    return v;
  }
  static AXValue ofArray(std::vector<AXValue> a) {
    AXValue v;
    v.type = Type::Array;
    v.array = std::move(a);
    return v;
  }
  static AXValue ofPoint(Point p) {
    AXValue v;
    v.type = Type::Point;
    v.point = p;
    return v;
  }
  static AXValue ofSize(Size s) {
    AXValue v;
    v.type = Type::Size;
    v.size = s;
    return v;
  }
};

bool AXIsProcessTrusted();
bool AXAPIEnabled();
AXUIElement AXUIElementCreateApplication(pid_t pid);
AXUIElement AXUIElementCreateSystemWide();
AXError AXUIElementCopyAttributeValue(const AXUIElement& element, const std::string& attribute, AXValue& out);
AXError AXUIElementCopyAttributeValues(const AXUIElement& element, const std::string& attribute, long index,
                                       long maxValues, std::vector<AXValue>& out);
AXError AXUIElementIsAttributeSettable(const AXUIElement& element, const std::string& attribute, bool& out);
AXError AXUIElementSetAttributeValue(const AXUIElement& element, const std::string& attribute, const AXValue& value);
AXError AXUIElementPerformAction(const AXUIElement& element, const std::string& action);
AXError AXUIElementGetPid(const AXUIElement& element, pid_t& out);
// The window server's number of a window element.
AXError _AXUIElementGetWindow(const AXUIElement& element, uint32_t& out);

}  // namespace platform
