/*
 * Emulates an accessibility interface over the Desktop model: an AXUIElement carries a kind, a
 * process id and an id, and each call resolves it again against the element's Desktop. Public
 * calls first go through live(), which checks that the element is valid, the process is trusted
 * and its application, dock item or window still exists, and only then dispatch to read() or to
 * the window server. Attribute changes and actions are recorded in the desktop's action log and
 * post a notification. Results come back through out-parameters, with an AXError code as the
 * return value.
 */
#include "platform/desktop/accessibility.h"

#include "platform/desktop/ax_observer.h"
#include "platform/desktop/desktop.h"

namespace platform {

namespace {

using Kind = AXUIElement::Kind;

// The element's desktop when the element still stands for something there.
std::shared_ptr<Desktop> live(const AXUIElement& e, AXError& err) {
  // A missing desktop or invalid element is rejected before the trust check, so a dead element
  // reports kAXErrorInvalidUIElement even to an untrusted process.
  auto d = e.desktop();
  if (!d || !e.isValid()) {
    err = kAXErrorInvalidUIElement;
    return nullptr;
  }
  if (!d->input().isProcessTrusted()) {
    err = kAXErrorAPIDisabled;
    return nullptr;
  }
  switch (e.kind()) {
    case Kind::SystemWide: break;
    case Kind::Application:
    case Kind::DockList:
      if (!d->workspace().runningApplicationWithProcessIdentifier(e.pid())) d = nullptr;
      break;
    case Kind::DockItem:
      // A dock item's id is its index into the dock's current item list, so the item counts as
      // gone once the list shrinks below it; read() indexes the list on the strength of this
      // check.
      if (!d->workspace().runningApplicationWithProcessIdentifier(e.pid()) || e.id() >= d->dock().dockItems().size())
        d = nullptr;
      break;
    case Kind::Window:
      // read() and AXUIElementSetAttributeValue dereference this same lookup without checking it,
      // relying on it having succeeded here.
      if (!d->windowServer().window(static_cast<uint32_t>(e.id()))) d = nullptr;
      break;
    case Kind::Invalid: d = nullptr; break;
  }
  if (!d) err = kAXErrorInvalidUIElement;
  return d;
}

bool isDock(const Desktop& d, pid_t pid) {
  auto app = d.workspace().runningApplicationWithProcessIdentifier(pid);
  // The dock is recognised by the bundle identifier of the running application with that pid.
  return app && app->bundleIdentifier() == "com.apple.dock";
}

// Every branch assumes live() has just validated the element, so application, dock item and window
// lookups are not checked again. The `return out = ..., kAXErrorSuccess` form assigns out and then
// returns success through the comma operator; out is left untouched on every other status.
AXError read(const Desktop& d, const std::shared_ptr<Desktop>& self, const AXUIElement& e, const std::string& attr,
             AXValue& out) {
  switch (e.kind()) {
    case Kind::SystemWide:
      if (attr == "AXRole") return out = AXValue::ofString("AXSystemWide"), kAXErrorSuccess;
      if (attr == "AXFocusedApplication") {
        auto front = d.workspace().frontmostApplication();
        if (!front) return kAXErrorNoValue;
        out = AXValue::ofElement(AXUIElement(self, Kind::Application, front->processIdentifier(), 0));
        return kAXErrorSuccess;
      }
      return kAXErrorAttributeUnsupported;
    case Kind::Application: {
      auto app = d.workspace().runningApplicationWithProcessIdentifier(e.pid());
      if (attr == "AXRole") return out = AXValue::ofString("AXApplication"), kAXErrorSuccess;
      if (attr == "AXTitle") return out = AXValue::ofString(app->localizedName()), kAXErrorSuccess;
      if (attr == "AXHidden") return out = AXValue::ofBool(app->isHidden()), kAXErrorSuccess;
      if (attr == "AXFrontmost") return out = AXValue::ofBool(app->isActive()), kAXErrorSuccess;
      // Tested before the general AXChildren branch below, so the dock's application lists its
      // DockList instead of its windows.
      if (attr == "AXChildren" && isDock(d, e.pid()))
        return out = AXValue::ofArray({AXValue::ofElement(AXUIElement(self, Kind::DockList, e.pid(), 0))}),
               kAXErrorSuccess;
      if (attr == "AXFocusedWindow" || attr == "AXMainWindow") {
        // The application's front window: its first normal window in the window server's order.
        for (const auto& w : d.windowServer().windowEntries())
          if (w.owner == e.pid() && w.layer == 0 && !w.minimized)
            return out = AXValue::ofElement(AXUIElement(self, Kind::Window, e.pid(), w.number)), kAXErrorSuccess;
        return kAXErrorNoValue;
      }
      if (attr == "AXChildren" || attr == "AXWindows") {
        std::vector<AXValue> windows;
        for (const auto& w : d.windowServer().windowEntries())
          if (w.owner == e.pid() && w.layer == 0)
            windows.push_back(AXValue::ofElement(AXUIElement(self, Kind::Window, e.pid(), w.number)));
        return out = AXValue::ofArray(std::move(windows)), kAXErrorSuccess;
      }
      return kAXErrorAttributeUnsupported;
    }
    case Kind::DockList: {
      if (attr == "AXRole") return out = AXValue::ofString("AXList"), kAXErrorSuccess;
      if (attr == "AXChildren") {
        std::vector<AXValue> items;
        // Children are rebuilt as indices 0 to n-1, so an element from an earlier listing refers
        // to whatever item now sits at its index.
        for (size_t i = 0; i < d.dock().dockItems().size(); ++i)
          items.push_back(AXValue::ofElement(AXUIElement(self, Kind::DockItem, e.pid(), i)));
        return out = AXValue::ofArray(std::move(items)), kAXErrorSuccess;
      }
      return kAXErrorAttributeUnsupported;
    }
    case Kind::DockItem: {
      const DockItem& item = d.dock().dockItems()[e.id()];
      if (attr == "AXRole") return out = AXValue::ofString("AXDockItem"), kAXErrorSuccess;
      if (attr == "AXTitle") return out = AXValue::ofString(item.title), kAXErrorSuccess;
      if (attr == "AXIsApplicationRunning")
        return out = AXValue::ofBool(d.dock().isDockItemRunning(item)), kAXErrorSuccess;
      if (attr == "AXStatusLabel") {
        // An empty label is reported as no value rather than as an empty string.
        if (item.statusLabel.empty()) return kAXErrorNoValue;
        return out = AXValue::ofString(item.statusLabel), kAXErrorSuccess;
      }
      if (attr == "AXChildren") return out = AXValue::ofArray({}), kAXErrorSuccess;
      return kAXErrorAttributeUnsupported;
    }
    case Kind::Window: {
      const auto w = *d.windowServer().window(static_cast<uint32_t>(e.id()));
      if (attr == "AXRole") return out = AXValue::ofString("AXWindow"), kAXErrorSuccess;
      if (attr == "AXTitle") return out = AXValue::ofString(w.title), kAXErrorSuccess;
      if (attr == "AXPosition") return out = AXValue::ofPoint(w.bounds.origin), kAXErrorSuccess;
      if (attr == "AXSize") return out = AXValue::ofSize(w.bounds.size), kAXErrorSuccess;
      if (attr == "AXMinimized") return out = AXValue::ofBool(w.minimized), kAXErrorSuccess;
      if (attr == "AXSubrole") return out = AXValue::ofString("AXStandardWindow"), kAXErrorSuccess;
      if (attr == "AXParent")
        return out = AXValue::ofElement(AXUIElement(self, Kind::Application, e.pid(), 0)), kAXErrorSuccess;
      if (attr == "AXMain") {
        // Derived by asking the owning application for AXMainWindow and comparing elements, so a
        // minimized window is never main.
        AXValue front;
        const bool isFront =
            read(d, self, AXUIElement(self, Kind::Application, e.pid(), 0), "AXMainWindow", front) == kAXErrorSuccess &&
            front.element == e;
        return out = AXValue::ofBool(isFront), kAXErrorSuccess;
      }
      return kAXErrorAttributeUnsupported;
    }
    case Kind::Invalid: break;
  }
  return kAXErrorInvalidUIElement;
}

}  // namespace

bool AXIsProcessTrusted() {
  auto d = Desktop::current();
  return d && d->input().isProcessTrusted();
}

// Gives the same answer as AXIsProcessTrusted; no separate enabled state is kept.
bool AXAPIEnabled() { return AXIsProcessTrusted(); }

AXUIElement AXUIElementCreateApplication(pid_t pid) {
  // The pid is not checked here; an unknown process is refused later by live().
  return AXUIElement(Desktop::current(), Kind::Application, pid, 0);
}

AXUIElement AXUIElementCreateSystemWide() { return AXUIElement(Desktop::current(), Kind::SystemWide, 0, 0); }

AXError AXUIElementCopyAttributeValue(const AXUIElement& e, const std::string& attribute, AXValue& out) {
  AXError err = kAXErrorSuccess;
  auto d = live(e, err);
  if (!d) return err;
  return read(*d, d, e, attribute, out);
}

AXError AXUIElementCopyAttributeValues(const AXUIElement& e, const std::string& attribute, long index, long maxValues,
                                       std::vector<AXValue>& out) {
  AXValue all;
  // Reads the whole attribute, then slices it: index 1 and maxValues 2 on a five-element array
  // yield elements 1 and 2, and an index past the end yields an empty out with success.
  const AXError err = AXUIElementCopyAttributeValue(e, attribute, all);
  if (err != kAXErrorSuccess) return err;
  if (all.type != AXValue::Type::Array || index < 0 || maxValues < 0) return kAXErrorIllegalArgument;
  out.clear();
  for (long i = index; i < static_cast<long>(all.array.size()) && i < index + maxValues; ++i)
    out.push_back(all.array[i]);
  return kAXErrorSuccess;
}

AXError AXUIElementIsAttributeSettable(const AXUIElement& e, const std::string& attribute, bool& out) {
  AXError err = kAXErrorSuccess;
  auto d = live(e, err);
  if (!d) return err;
  // Only a window's position, size, minimized and main attributes are settable; every other
  // combination reports false with success.
  out = e.kind() == Kind::Window &&
        (attribute == "AXPosition" || attribute == "AXSize" || attribute == "AXMinimized" || attribute == "AXMain");
  return kAXErrorSuccess;
}

AXError AXUIElementSetAttributeValue(const AXUIElement& e, const std::string& attribute, const AXValue& value) {
  AXError err = kAXErrorSuccess;
  auto d = live(e, err);
  if (!d) return err;
  if (e.kind() != Kind::Window) return kAXErrorAttributeUnsupported;
  // A copy of the window entry whose bounds are changed and sent back whole, so moving keeps the
  // size and resizing keeps the origin.
  auto w = *d->windowServer().window(static_cast<uint32_t>(e.id()));
  const char* notification = nullptr;
  bool done = true;  // false when the window system could not do it (the window went away)
  if (attribute == "AXPosition" && value.type == AXValue::Type::Point) {
    w.bounds.origin = value.point;
    done = d->windowServer().setWindowBounds(w.number, w.bounds);
    notification = kAXWindowMovedNotification;
  } else if (attribute == "AXSize" && value.type == AXValue::Type::Size) {
    w.bounds.size = value.size;
    done = d->windowServer().setWindowBounds(w.number, w.bounds);
    notification = kAXWindowResizedNotification;
  } else if (attribute == "AXMinimized" &&
             (value.type == AXValue::Type::Boolean || value.type == AXValue::Type::Number)) {
    const bool minimized = value.type == AXValue::Type::Boolean ? value.boolean : value.number != 0;
    done = d->windowServer().setWindowMinimized(w.number, minimized);
    notification = minimized ? kAXWindowMiniaturizedNotification : kAXWindowDeminiaturizedNotification;
  } else if (attribute == "AXMain" && value.type == AXValue::Type::Boolean) {
    // Making a window main brings it in front of its application's other windows.
    if (value.boolean) done = d->windowServer().raiseWindow(w.number);
    // Setting AXMain to false changes nothing in the window server, yet it is still logged and
    // still posts the notification.
    notification = kAXMainWindowChangedNotification;
  } else {
    // A known attribute given a value of the wrong type, such as AXPosition with a Size, also
    // lands here.
    return kAXErrorIllegalArgument;
  }
  if (!done) return kAXErrorCannotComplete;
  // Recorded only after the window server reported success.
  d->actionLog().record({DesktopAction::Kind::SetAttribute, e.pid(), 0, 0, false, w.number, attribute});
  AXPostNotification(e, notification);
  return kAXErrorSuccess;
}

AXError AXUIElementPerformAction(const AXUIElement& e, const std::string& action) {
  AXError err = kAXErrorSuccess;
  auto d = live(e, err);
  if (!d) return err;
  if (e.kind() != Kind::Window || action != "AXRaise") return kAXErrorActionUnsupported;
  // Logged before the raise is attempted, so a raise that fails still leaves an entry in the
  // action log.
  d->actionLog().record({DesktopAction::Kind::PerformAction, e.pid(), 0, 0, false, e.id(), action});
  if (!d->windowServer().raiseWindow(static_cast<uint32_t>(e.id()))) return kAXErrorCannotComplete;
  AXPostNotification(e, kAXMainWindowChangedNotification);
  return kAXErrorSuccess;
}

// Hands back the window-server number of a window element; any other kind is an illegal argument.
AXError _AXUIElementGetWindow(const AXUIElement& e, uint32_t& out) {
  AXError err = kAXErrorSuccess;
  auto d = live(e, err);
  if (!d) return err;
  if (e.kind() != Kind::Window) return kAXErrorIllegalArgument;
  out = static_cast<uint32_t>(e.id());
  return kAXErrorSuccess;
}

AXError AXUIElementGetPid(const AXUIElement& e, pid_t& out) {
  AXError err = kAXErrorSuccess;
  // The system-wide element has no process, so it is refused before the liveness check.
  if (e.kind() == Kind::SystemWide) return kAXErrorIllegalArgument;
  auto d = live(e, err);
  if (!d) return err;
  out = e.pid();
  return kAXErrorSuccess;
}

}  // namespace platform
