/*
 * Wraps a window's accessibility element with queries and actions built from the platform's
 * accessibility, window-server, screen and input services. The static lists gather windows from
 * every running application and come back empty when the process is not trusted for accessibility.
 * The screen is the one with the largest overlap with the window. Directional focus ranks the
 * focused window's other windows by distance and angle, then tries them in turn until one takes
 * focus. Moving to a Space posts synthetic mouse and keyboard events, with the mouse release
 * posted later on the main queue.
 */
#include "switcher/accessibility/ua_window.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/exec/executor.h"
#include "switcher/accessibility/ua_application.h"
#include "switcher/extensions/screen_extension.h"

using namespace platform;

namespace {
bool trusted() { return UAUniversalAccessHelper::isAccessibilityTrusted(); }

Point centreOf(const Rect& r) { return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}; }

UAWindow::List directionList(const std::vector<UAWindow::Scored>& scored) {
  UAWindow::List out;
  for (const auto& s : scored) out.push_back(s.win);
  return out;
}
}  // namespace

UAWindow::List UAWindow::allWindows() {
  List out;
  if (!trusted()) return out;
  for (const auto& app : UAApplication::runningApplications()) {
    const auto& w = app->windows();
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

UAWindow::List UAWindow::visibleWindows() {
  List out;
  if (!trusted()) return out;
  for (const auto& app : UAApplication::runningApplications())
    for (const auto& w : app->visibleWindows()) out.push_back(w);
  return out;
}

// Goes from the system-wide element to the focused application, then to its focused window; a
// missing link at either step gives null.
std::shared_ptr<UAWindow> UAWindow::focusedWindow() {
  if (!trusted()) return nullptr;
  auto app = UASystemWideElement::systemWideElement()->elementForKey("AXFocusedApplication");
  if (!app) return nullptr;
  auto window = app->elementForKey("AXFocusedWindow");
  if (!window) return nullptr;
  auto result = std::make_shared<UAWindow>(window->axElementRef());
  // A focused sheet is replaced by its parent, so callers get the window the sheet belongs to; a
  // sheet without a parent is returned as it is.
  if (result->isSheet())
    if (auto parent = result->elementForKey("AXParent")) return std::make_shared<UAWindow>(parent->axElementRef());
  return result;
}

// The optional screens are compared as they are, so when neither window overlaps any screen, both
// count as on the same one.
UAWindow::List UAWindow::otherWindowsOnSameScreen() const {
  List out;
  const auto mine = screen();
  for (const auto& w : visibleWindows())
    if (!w->isEqual(*this) && w->screen() == mine) out.push_back(w);
  return out;
}

UAWindow::List UAWindow::otherWindowsOnAllScreens() const {
  List out;
  for (const auto& w : visibleWindows())
    if (!w->isEqual(*this)) out.push_back(w);
  return out;
}

// Zero marks "not yet known", so a failed lookup is not cached and is tried again on the next
// call.
uint32_t UAWindow::windowID() {
  if (windowID_ != 0) return windowID_;
  uint32_t id = 0;
  if (_AXUIElementGetWindow(axElementRef(), id) != kAXErrorSuccess) return 0;
  windowID_ = id;
  return id;
}

bool UAWindow::isNormalWindow() const {
  const auto s = subrole();
  return !s || *s == "AXStandardWindow";
}

bool UAWindow::isActive() const {
  if (numberForKey("AXHidden").value_or(0) != 0) return false;
  return !isWindowMinimized();
}

bool UAWindow::isOnScreen() {
  if (!isActive()) return false;
  auto d = Desktop::current();
  if (!d) return false;
  const uint32_t id = windowID();
  for (const auto& w : d->windowServer().windowList(kCGWindowListOptionOnScreenOnly))
    if (w.number == id) return true;
  return false;
}

std::shared_ptr<UAApplication> UAWindow::app() const {
  auto d = Desktop::current();
  if (!d) return nullptr;
  return UAApplication::applicationWithRunningApplication(
      d->workspace().runningApplicationWithProcessIdentifier(processIdentifier()));
}

// Overlap is measured against each screen's frame including Dock and menu bar, and it must be
// above zero, so a window off every screen gets none. For example, a window with 600 by 400 on one
// screen and 200 by 400 on the next belongs to the first.
std::optional<Screen> UAWindow::screen() const {
  auto d = Desktop::current();
  if (!d) return std::nullopt;
  const Rect f = frame();
  std::optional<Screen> best;
  double bestArea = 0;
  for (const auto& s : d->screenLayout().screens()) {
    const Rect overlap = ScreenPH::frameIncludingDockAndMenu(s).intersection(f);
    const double area = overlap.isNull() ? 0 : overlap.width() * overlap.height();
    if (area > bestArea) {  // the first screen wins a tie
      bestArea = area;
      best = s;
    }
  }
  return best;
}

void UAWindow::moveToScreen(const std::optional<Screen>& s) {
  setPosition(s ? ScreenPH::frameWithoutDockOrMenu(*s).origin : Point{0, 0});
}

// The last decimal digit picks the key: space 3 gives '3' and kDigitKeys[2], while space 10 gives
// '0' and key 29.
void UAWindow::moveToSpace(unsigned space) {
  if (space > 16) return;
  static const CGKeyCode kDigitKeys[] = {18, 19, 20, 21, 23, 22, 26, 28, 25};  // 1 to 9
  const char last = std::to_string(space).back();
  const CGKeyCode key = (last >= '1' && last <= '9') ? kDigitKeys[last - '1'] : 29;
  moveToSpaceWithEvent(CGEvent::keyboard(key, true, kCGEventFlagMaskControl));
}

void UAWindow::moveToSpaceWithEvent(const CGEvent& keyEvent) {
  auto d = Desktop::current();
  if (!d) return;
  const Rect f = frame();
  // The grab point is 5 points in from the frame's top-left corner, or 5 points right of the zoom
  // button when that button has a frame, so the press lands clear of the button.
  double x = f.origin.x + 5;
  if (auto zoom = elementForKey("AXZoomButton")) {
    const Rect z = zoom->frame();
    if (!z.isNull()) x = z.maxX() + 5;
  }
  const Point grab{x, f.origin.y + 5};
  // The mouse's place now, in the top-left coordinates mouse events carry.
  double originHeight = 0;
  if (auto origin = ScreenPH::originScreen()) originHeight = origin->frame.height();
  const Point back{d->screenLayout().mouseLocation().x, originHeight - d->screenLayout().mouseLocation().y};
  const CGKeyCode key = static_cast<CGKeyCode>(keyEvent.integerValueField(kCGKeyboardEventKeycode));
  // The press comes before the key down and up, and the release waits 500 ms on the main queue, so
  // the mouse is still down while the key events are handled.
  d->input().postEvent(CGEvent::mouse(kCGEventMouseMoved, grab));
  d->input().postEvent(CGEvent::mouse(kCGEventLeftMouseDown, grab));
  d->input().postEvent(keyEvent);
  d->input().postEvent(CGEvent::keyboard(key, false));
  // The weak reference lets the delayed block post nothing if the desktop is gone by then.
  std::weak_ptr<Desktop> weak = d;
  Executor::shared().after(Executor::shared().mainQueue(), std::chrono::milliseconds(500), [weak, grab, back] {
    if (auto desk = weak.lock()) {
      desk->input().postEvent(CGEvent::mouse(kCGEventLeftMouseUp, grab));
      desk->input().postEvent(CGEvent::mouse(kCGEventMouseMoved, back));
    }
  });
}

void UAWindow::maximize() {
  const auto s = screen();
  setFrame(s ? ScreenPH::frameWithoutDockOrMenu(*s) : Rect(0, 0, 0, 0));
}

bool UAWindow::setWindowMinimized(bool minimized) {
  return setWindowProperty("AXMinimized", AXValue::ofBool(minimized));
}

bool UAWindow::setWindowProperty(const std::string& attribute, const AXValue& value) {
  if (value.type != AXValue::Type::Number && value.type != AXValue::Type::Boolean) return false;
  return AXUIElementSetAttributeValue(axElementRef(), attribute, value) == kAXErrorSuccess;
}

// The owning application is activated with all its windows first, and only then is the window made
// main; a failure at either step answers false.
bool UAWindow::focusWindow() {
  auto d = Desktop::current();
  auto app = d ? d->workspace().runningApplicationWithProcessIdentifier(processIdentifier()) : nullptr;
  if (!app || !app->activateWithOptions(NSApplicationActivateAllWindows | NSApplicationActivateIgnoringOtherApps))
    return false;
  return AXUIElementSetAttributeValue(axElementRef(), "AXMain", AXValue::ofBool(true)) == kAXErrorSuccess;
}

bool UAWindow::focusFirstValidWindowIn(const List& windows) {
  for (const auto& w : windows)
    if (w->focusWindow()) return true;
  return false;
}

// Example for west: a window 100 points straight left has a = π, D = 0 and a score of 100. One 100
// left and 100 up has r ≈ 141.4 and D = π/4, for a score of about 141.4 / cos(π/8) ≈ 153, so the
// straight one is tried first.
std::vector<UAWindow::Scored> UAWindow::windowsInDirection(const std::function<double(double)>& direction,
                                                           const std::function<bool(double, double)>& disregard) {
  std::vector<Scored> out;
  auto focused = focusedWindow();
  const Point c = focused ? centreOf(focused->frame()) : Point{0, 0};
  if (!focused) return out;  // with no focused window there are no candidates either
  for (const auto& w : focused->otherWindowsOnAllScreens()) {
    const Point m = centreOf(w->frame());
    const double dx = m.x - c.x, dy = m.y - c.y;
    if (disregard(dx, dy)) continue;
    const double a = std::atan2(dy, dx);
    const double r = std::hypot(dx, dy);
    out.push_back({r / std::cos(direction(a) / 2), w});
  }
  std::stable_sort(out.begin(), out.end(), [](const Scored& x, const Scored& y) { return x.score < y.score; });
  return out;
}

UAWindow::List UAWindow::windowsToWest() const {
  return directionList(
      windowsInDirection([](double a) { return M_PI - std::abs(a); }, [](double dx, double) { return dx >= 0; }));
}
UAWindow::List UAWindow::windowsToEast() const {
  // Because cosine is even, the sign of the angle makes no difference to the score; windows level
  // with the focused one or to its left are left out.
  return directionList(windowsInDirection([](double a) { return 0 - a; }, [](double dx, double) { return dx <= 0; }));
}
// Accessibility y grows downward, so north means dy < 0 and an angle of −π/2; windows level with
// the focused one or below it are left out.
UAWindow::List UAWindow::windowsToNorth() const {
  return directionList(
      windowsInDirection([](double a) { return -M_PI / 2 - a; }, [](double, double dy) { return dy >= 0; }));
}
UAWindow::List UAWindow::windowsToSouth() const {
  return directionList(
      windowsInDirection([](double a) { return M_PI / 2 - a; }, [](double, double dy) { return dy <= 0; }));
}
