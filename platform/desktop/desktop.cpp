/*
 * Keeps a model of a desktop in memory: running applications and their front-to-back order, other
 * programs' windows, screens, dock items and this process's own windows. Each change is first
 * offered to a DesktopBackend, a SimulatedBackend unless one is set, and most are recorded as a
 * DesktopAction that describe turns into text. Events posted from any thread queue under a mutex
 * and wake an eventfd. dispatchPendingEvents drains them through event taps, local monitors, hot
 * keys and finally deliver. renderScreenPart builds a screen's picture from the backend's pixels
 * when it has them, otherwise from the model. A RunningApplication holds its Desktop only weakly,
 * so its calls fail once the desktop is gone or the application has ended.
 */
#include "platform/desktop/desktop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/app/application_activity.h"
#include "platform/desktop/canvas.h"
#include "platform/desktop/event_monitor.h"
#include "platform/desktop/hot_keys.h"
#include "platform/desktop/hue.h"
#include "platform/desktop/key_text.h"
#include "platform/desktop/window.h"

namespace platform {

namespace {
std::mutex gCurrentMutex;
// The process-wide desktop, read and replaced only under gCurrentMutex.
std::shared_ptr<Desktop> gCurrent;

// A steady colour per application for the windows drawn on the screen.
Color accentFor(const std::string& key) {
  const size_t h = std::hash<std::string>{}(key);
  // The hash picks a hue value from 0 up to, but not including, 6 in steps of 1/60. Each channel
  // is then moved into a band: 0 becomes 0.35 and 1 becomes 0.8.
  const Color pure = pureHue((h % 360) / 60.0);
  return Color{0.35 + 0.45 * pure.red, 0.35 + 0.45 * pure.green, 0.35 + 0.45 * pure.blue, 1};
}

bool isKeyEvent(const CGEvent& e) {
  // Modifier changes count as key events, so local monitors see them too.
  return e.type() == kCGEventKeyDown || e.type() == kCGEventKeyUp || e.type() == kCGEventFlagsChanged;
}
}  // namespace

// ----- RunningApplication

bool RunningApplication::isActive() const {
  auto d = desktop_.lock();
  if (!d || terminated_) return false;
  auto front = d->frontmostApplication();
  // Active means frontmost by frontmostApplication's rule, which skips hidden and non-regular
  // applications.
  return front && front->processIdentifier() == info_.pid;
}

bool RunningApplication::activateWithOptions(unsigned options) {
  auto d = desktop_.lock();
  // Activation asked for through the application is recorded, unlike the one made inside
  // setFrontProcessWithOptions.
  return d && !terminated_ && d->activate(info_.pid, options, true);
}
bool RunningApplication::hide() {
  auto d = desktop_.lock();
  return d && !terminated_ && d->hide(info_.pid);
}
bool RunningApplication::unhide() {
  auto d = desktop_.lock();
  return d && !terminated_ && d->unhide(info_.pid);
}
bool RunningApplication::terminate() {
  auto d = desktop_.lock();
  return d && !terminated_ && d->terminate(info_.pid, false);
}
bool RunningApplication::forceTerminate() {
  auto d = desktop_.lock();
  return d && !terminated_ && d->terminate(info_.pid, true);
}

// ----- Desktop

std::shared_ptr<Desktop> Desktop::create() { return std::shared_ptr<Desktop>(new Desktop()); }

Desktop::Desktop()
    : ownPid_(::getpid()),
      hotKeys_(std::make_shared<HotKeyCenter>()),
      backend_(std::make_shared<SimulatedBackend>(*hotKeys_)) {
  // The eventfd is non-blocking, so the read in dispatchPendingEvents returns at once when nothing
  // was posted. It is also closed on exec.
  eventFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  hotKeys_->setGrabs(backend_.get());
}

void Desktop::setBackend(std::shared_ptr<DesktopBackend> backend) {
  // A null backend falls back to a fresh SimulatedBackend. The hot key center is re-pointed every
  // time, as the old backend may be released here.
  backend_ = backend ? std::move(backend) : std::make_shared<SimulatedBackend>(*hotKeys_);
  hotKeys_->setGrabs(backend_.get());
}

std::optional<std::string> SimulatedBackend::hotKeyRefusal(uint32_t keyCode, uint32_t modifiers) {
  // No value means the key combination may be taken.
  if (hotKeys_.heldForOtherProgram(keyCode, modifiers)) return "it is held by another program";
  return std::nullopt;
}

// The hot key center is held through a shared pointer, so its grabs are detached from the backend
// before the desktop goes.
Desktop::~Desktop() { hotKeys_->setGrabs(nullptr); }

std::shared_ptr<Desktop> Desktop::current() {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  return gCurrent;
}

void Desktop::setCurrent(std::shared_ptr<Desktop> desktop) {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  gCurrent = std::move(desktop);
}

void Desktop::addScreen(Screen screen) {
  // A screen without an id gets its 1-based place in the list: the third screen added becomes 3.
  if (screen.displayID == 0) screen.displayID = static_cast<uint32_t>(screens_.size() + 1);
  screens_.push_back(screen);
}

RunningApplicationRef Desktop::addApplication(ApplicationInfo entry) {
  // Each application is kept in three places: apps_ in insertion order, byPid_ for lookup, and
  // order_, where a new one starts furthest back.
  RunningApplicationRef app(new RunningApplication(weak_from_this(), std::move(entry)));
  apps_.push_back(app);
  byPid_[app->processIdentifier()] = app;
  order_.push_back(app->processIdentifier());
  return app;
}

void Desktop::setScreens(std::vector<Screen> screens) {
  screens_.clear();
  for (auto& s : screens) addScreen(s);
  // The main screen index falls back to the first screen when the new list is shorter.
  if (mainScreenIndex_ >= screens_.size()) mainScreenIndex_ = 0;
}

void Desktop::removeApplication(pid_t pid) {
  auto app = runningApplicationWithProcessIdentifier(pid);
  if (!app) return;
  // Flagging the application makes every RunningApplication reference still held elsewhere fail
  // its calls.
  app->terminated_ = true;
  apps_.erase(std::remove(apps_.begin(), apps_.end(), app), apps_.end());
  byPid_.erase(pid);
  order_.erase(std::remove(order_.begin(), order_.end(), pid), order_.end());
}

void Desktop::setApplicationHidden(pid_t pid, bool hidden) {
  if (auto app = runningApplicationWithProcessIdentifier(pid)) app->info_.hidden = hidden;
}

void Desktop::addWindow(WindowEntry entry) { windows_.push_back(std::move(entry)); }

void Desktop::addDockItem(DockItem item) { dock_.push_back(std::move(item)); }

// Items are matched by title. The first match gets the label, and a title with no item adds a new
// one with an empty bundle identifier.
void Desktop::setDockBadge(const std::string& title, const std::string& label) {
  for (auto& item : dock_)
    if (item.title == title) {
      item.statusLabel = label;
      return;
    }
  dock_.push_back(DockItem{title, "", label});
}

void Desktop::setApplicationOrder(const std::vector<pid_t>& frontToBack) {
  std::vector<pid_t> next;
  // Listed pids that are known and not yet taken go first, in the given order; the rest keep their
  // order behind them. Example: order_ [1, 2, 3] and frontToBack [3, 9, 3] give [3, 1, 2].
  for (pid_t pid : frontToBack)
    if (std::find(order_.begin(), order_.end(), pid) != order_.end() &&
        std::find(next.begin(), next.end(), pid) == next.end())
      next.push_back(pid);
  for (pid_t pid : order_)
    if (std::find(next.begin(), next.end(), pid) == next.end()) next.push_back(pid);
  order_ = std::move(next);
}

std::optional<Screen> Desktop::mainScreen() const {
  if (screens_.empty()) return std::nullopt;
  // The index fallback guards a main screen index left past the end of the list.
  return screens_[mainScreenIndex_ < screens_.size() ? mainScreenIndex_ : 0];
}

std::vector<RunningApplicationRef> Desktop::runningApplications() const { return apps_; }

RunningApplicationRef Desktop::runningApplicationWithProcessIdentifier(pid_t pid) const {
  auto it = byPid_.find(pid);
  return it == byPid_.end() ? nullptr : it->second;
}

std::vector<RunningApplicationRef> Desktop::runningApplicationsWithBundleIdentifier(const std::string& id) const {
  std::vector<RunningApplicationRef> out;
  for (const auto& a : apps_)
    if (a->bundleIdentifier() == id) out.push_back(a);
  return out;
}

RunningApplicationRef Desktop::frontmostApplication() const {
  // order_ runs front to back, so the first visible regular application wins.
  for (pid_t pid : order_) {
    auto app = runningApplicationWithProcessIdentifier(pid);
    if (app && !app->isHidden() && app->activationPolicy() == ActivationPolicy::Regular) return app;
  }
  return nullptr;
}

std::vector<pid_t> Desktop::applicationsInFrontToBackOrder() const {
  // Like the session's own record, it lists the applications that can come to the front.
  std::vector<pid_t> out;
  for (pid_t pid : order_) {
    auto app = runningApplicationWithProcessIdentifier(pid);
    if (app && app->activationPolicy() == ActivationPolicy::Regular) out.push_back(pid);
  }
  return out;
}

void Desktop::moveToFront(pid_t pid) {
  auto it = std::find(order_.begin(), order_.end(), pid);
  if (it == order_.end()) return;
  // order_ holds pid here, so it is not empty and front() is valid.
  const bool ownWasFront = order_.front() == ownPid_;
  order_.erase(it);
  order_.insert(order_.begin(), pid);
  // Our own application becomes active when it comes to the front, and resigns when another
  // one does (the session tracker counts the inactive time in between).
  if (pid == ownPid_ && !ownWasFront) ApplicationActivity::postWillBecomeActive();
  if (pid != ownPid_ && ownWasFront) ApplicationActivity::postDidResignActive();
}

void Desktop::raiseWindowsOf(pid_t pid, bool allWindows) {
  std::vector<WindowEntry> raised, rest;
  bool tookOne = false;
  for (auto& w : windows_) {
    // Windows that stay behind keep their relative order, and so do the raised ones. Example:
    // windows [A1, B1, A2] raised for A give [A1, A2, B1] with all windows, or remain [A1, B1, A2]
    // with one.
    const bool take = w.owner == pid && !w.minimized && (allWindows || !tookOne);
    if (take) tookOne = true;
    (take ? raised : rest).push_back(std::move(w));
  }
  raised.insert(raised.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  windows_ = std::move(raised);
}

bool Desktop::activate(pid_t pid, unsigned options, bool rec) {
  auto app = runningApplicationWithProcessIdentifier(pid);
  if (!app) return false;
  // setFrontProcessWithOptions passes false, as it records its own action.
  if (rec) record({DesktopAction::Kind::Activate, pid, 0, 0, false, options, {}});
  // The action is recorded even when the backend refuses; a refusal leaves the model unchanged.
  if (!backend_->activate(pid, options & NSApplicationActivateAllWindows)) return false;
  app->info_.hidden = false;  // activating a hidden application shows it
  moveToFront(pid);
  raiseWindowsOf(pid, options & NSApplicationActivateAllWindows);
  return true;
}

bool Desktop::hide(pid_t pid) {
  auto app = runningApplicationWithProcessIdentifier(pid);
  if (!app) return false;
  record({DesktopAction::Kind::Hide, pid, 0, 0, false, 0, {}});
  if (!backend_->hide(pid)) return false;
  // This must be checked before the hidden flag is set, because frontmostApplication skips hidden
  // applications.
  const bool wasFront = frontmostApplication() == app;
  app->info_.hidden = true;
  // The next visible application takes the front, as the active one went away.
  if (wasFront)
    if (auto next = frontmostApplication()) moveToFront(next->processIdentifier());
  return true;
}

bool Desktop::unhide(pid_t pid) {
  auto app = runningApplicationWithProcessIdentifier(pid);
  if (!app) return false;
  record({DesktopAction::Kind::Unhide, pid, 0, 0, false, 0, {}});
  if (!backend_->unhide(pid)) return false;
  app->info_.hidden = false;
  return true;
}

bool Desktop::terminate(pid_t pid, bool force) {
  auto app = runningApplicationWithProcessIdentifier(pid);
  if (!app) return false;
  // The name is kept in the action's text, as the application is gone from the lists by the time
  // describe runs.
  record({force ? DesktopAction::Kind::ForceTerminate : DesktopAction::Kind::Terminate, pid, 0, 0, false, 0,
          app->localizedName()});
  if (!backend_->terminate(pid, force)) return false;
  app->terminated_ = true;
  apps_.erase(std::remove(apps_.begin(), apps_.end(), app), apps_.end());
  byPid_.erase(pid);
  order_.erase(std::remove(order_.begin(), order_.end(), pid), order_.end());
  // The application's windows go with it.
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [&](const WindowEntry& w) { return w.owner == pid; }),
                 windows_.end());
  return true;
}

bool Desktop::reopenApplication(pid_t pid) {
  auto app = runningApplicationWithProcessIdentifier(pid);
  if (!app) return false;
  record({DesktopAction::Kind::Reopen, pid, 0, 0, false, 0, {}});
  // Only the windows are restored from minimized; the application's hidden flag is not changed
  // here.
  if (!backend_->unhide(pid)) return false;
  for (auto& w : windows_)
    if (w.owner == pid) w.minimized = false;
  return true;
}

bool Desktop::openURL(const std::string& path) {
  std::error_code ec;
  // Only an existing filesystem path counts. The error_code form reports failure as false instead
  // of throwing.
  if (path.empty() || !std::filesystem::exists(path, ec)) return false;
  record({DesktopAction::Kind::OpenURL, 0, 0, 0, false, 0, path});
  return true;
}

std::optional<ProcessSerialNumber> Desktop::getProcessForPID(pid_t pid) const {
  if (!runningApplicationWithProcessIdentifier(pid)) return std::nullopt;
  // The pid goes in the low word with a high word of 0; setFrontProcessWithOptions reverses this.
  return ProcessSerialNumber{0, static_cast<uint32_t>(pid)};
}

bool Desktop::setFrontProcessWithOptions(const ProcessSerialNumber& psn, unsigned options) {
  const pid_t pid = static_cast<pid_t>(psn.lowLongOfPSN);
  if (psn.highLongOfPSN != 0 || !runningApplicationWithProcessIdentifier(pid)) return false;
  record({DesktopAction::Kind::SetFrontProcess, pid, 0, 0, false, options, {}});
  // Options 0 bring every window forward; 1 (front window only) just the frontmost one.
  return activate(pid, options == 0 ? NSApplicationActivateAllWindows : 0, false);
}

std::vector<WindowInfo> Desktop::windowList(unsigned options, uint32_t) const {
  std::vector<WindowInfo> out;
  for (const auto& w : windows_) {
    auto owner = runningApplicationWithProcessIdentifier(w.owner);
    // A window counts as on screen only if flagged so, not minimized, and not owned by a hidden
    // application. An unknown owner does not hide it.
    const bool onScreen = w.onScreen && !w.minimized && !(owner && owner->isHidden());
    if ((options & kCGWindowListOptionOnScreenOnly) && !onScreen) continue;
    // A window at or below the desktop icon level is treated as part of the desktop.
    if ((options & kCGWindowListExcludeDesktopElements) && w.layer <= kCGDesktopIconWindowLevel) continue;
    out.push_back(WindowInfo{w.number, w.owner, owner ? owner->localizedName() : std::string(), w.title, w.layer,
                             w.alpha, w.bounds, onScreen});
  }
  return out;
}

std::optional<WindowEntry> Desktop::window(uint32_t number) const {
  for (const auto& w : windows_)
    if (w.number == number) return w;
  return std::nullopt;
}

bool Desktop::raiseWindow(uint32_t number) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowEntry& w) { return w.number == number; });
  if (it == windows_.end()) return false;
  if (!backend_->raiseWindow(number)) return false;
  // Moves the window to the front and leaves the others in order: [A, B, C] raising C gives [C, A,
  // B].
  std::rotate(windows_.begin(), it, it + 1);
  return true;
}

bool Desktop::setWindowMinimized(uint32_t number, bool minimized) {
  for (auto& w : windows_)
    if (w.number == number) {
      // The backend is asked first; the model changes only when it agrees.
      if (!backend_->setWindowMinimized(number, minimized)) return false;
      w.minimized = minimized;
      return true;
    }
  return false;
}

HotKeyCenter& Desktop::hotKeyCenter() { return *hotKeys_; }

bool Desktop::setWindowBounds(uint32_t number, const Rect& bounds) {
  for (auto& w : windows_)
    if (w.number == number) {
      if (!backend_->setWindowBounds(number, bounds)) return false;
      w.bounds = bounds;
      return true;
    }
  return false;
}

std::vector<uint32_t> Desktop::displaysWithRect(const Rect& r, size_t maxDisplays) const {
  std::vector<uint32_t> out;
  for (const auto& s : screens_)
    if (out.size() < maxDisplays && s.frame.intersects(r)) out.push_back(s.displayID);
  return out;
}

bool Desktop::requestDisplayProbe(uint32_t displayID, uint32_t options) {
  for (const auto& s : screens_)
    if (s.displayID == displayID) {
      record({DesktopAction::Kind::DisplayProbe, 0, options, 0, false, displayID, {}});
      return true;
    }
  return false;
}

bool Desktop::isDockItemRunning(const DockItem& item) const {
  for (const auto& a : apps_) {
    if (!item.bundleIdentifier.empty()) {
      if (a->bundleIdentifier() == item.bundleIdentifier) return true;
    } else if (a->localizedName() == item.title) {
      return true;
    }
  }
  return false;
}

EventTapRef Desktop::createEventTap(CGEventTapLocation, CGEventTapPlacement placement, CGEventTapOptions,
                                    CGEventMask mask, CGEventTapCallBack callback, void* userInfo) {
  // An untrusted desktop or a missing callback gets no tap. taps_ holds taps weakly, so the
  // caller's reference keeps a tap alive.
  if (!trusted_ || !callback) return nullptr;
  // Taps their owners have dropped are pruned each time a new one is made.
  taps_.erase(std::remove_if(taps_.begin(), taps_.end(), [](const auto& t) { return t.expired(); }), taps_.end());
  EventTapRef tap(new EventTap(mask, std::move(callback), userInfo));
  if (placement == CGEventTapPlacement::HeadInsert)
    taps_.insert(taps_.begin(), tap);
  else
    taps_.push_back(tap);
  return tap;
}

void Desktop::postEvent(const CGEvent& event) {
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Events may be posted from any thread: the queue is only touched under pendingMutex_.
    pending_.push_back(event);
  }
  if (eventFd_) {
    const uint64_t one = 1;
    // Adding 1 to the counter wakes anyone polling the descriptor; several posts add up to one
    // wake-up.
    [[maybe_unused]] ssize_t n = ::write(eventFd_.get(), &one, sizeof one);
  }
}

size_t Desktop::dispatchPendingEvents() {
  if (eventFd_) {
    uint64_t count;
    // One read resets the counter. When nothing was posted it fails at once without blocking,
    // which is ignored.
    [[maybe_unused]] ssize_t n = ::read(eventFd_.get(), &count, sizeof count);
  }
  std::vector<CGEvent> batch;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // The queue is swapped out under the lock, so events posted while this batch runs wait for the
    // next call.
    batch.swap(pending_);
  }
  for (CGEvent event : batch) {
    bool swallowed = false;
    // A callback may create or drop taps; walk a snapshot.
    std::vector<EventTapRef> taps;
    for (auto& weak : taps_)
      if (auto t = weak.lock()) taps.push_back(std::move(t));
    for (auto& tap : taps) {
      if (!tap->isEnabled()) continue;
      const CGEventType type = event.type();
      // Only types below 64 are checked against the tap's mask; higher types reach every enabled
      // tap. Example: a key-down of type 10 needs bit 10.
      if (type < 64 && !(tap->mask_ & (CGEventMask(1) << type))) continue;
      // A tap may return the event itself, a different event, or null or a null-typed event to
      // swallow it.
      CGEvent* result = tap->callback_(nullptr, type, &event, tap->userInfo_);
      if (!result || result->type() == kCGEventNull) {
        swallowed = true;
        break;
      }
      // A replacement is copied in, so later taps and the routing below see the changed event.
      if (result != &event) event = *result;
    }
    if (swallowed) {
      record({DesktopAction::Kind::EventSwallowed,
              0,
              event.integerValueField(kCGKeyboardEventKeycode),
              event.flags(),
              false,
              0,
              {}});
    } else if (isKeyEvent(event) && hasKeyWindow() && runLocalEventMonitors(event)) {
      // A key for this process's key window went to its own monitor, before any hot key of ours.
    } else if (hotKeys_->matches(event)) {
      // A registered hot key takes its key-down before any application sees it.
      record({DesktopAction::Kind::HotKey,
              0,
              event.integerValueField(kCGKeyboardEventKeycode),
              event.flags(),
              true,
              0,
              {}});
      hotKeys_->handleKeyDown(event);
    } else {
      deliver(event);
    }
  }
  // The count includes swallowed events.
  return batch.size();
}

size_t Desktop::pendingEventCount() const {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pending_.size();
}

void Desktop::sendEvent(const CGEvent& event) {
  postEvent(event);
  // Posting then draining handles the event, and anything already queued, before returning.
  dispatchPendingEvents();
}

bool Desktop::hasKeyWindow() const {
  // A key window here is one of this process's windows that both routes input and can become key.
  for (Window* w : ownWindows_)
    if (w->routesInput() && w->canBecomeKeyWindow()) return true;
  return false;
}

void Desktop::deliver(CGEvent& event) {
  // This process's front window that takes keys (a panel it made key) gets them first.
  if (event.type() == kCGEventKeyDown || event.type() == kCGEventKeyUp || event.type() == kCGEventFlagsChanged) {
    // The window list is copied because a key handler may order windows in or out.
    const auto windows = ownWindows_;
    // Only the frontmost window that can become key is tried. If it declines, the key goes on to
    // the backend.
    for (Window* w : windows)
      if (w->canBecomeKeyWindow()) {
        if (w->handleKeyEvent(event)) return;
        break;
      }
  }
  switch (event.type()) {
    case kCGEventKeyDown:
    case kCGEventKeyUp:
      backend_->passKeyOn(event);
      // The delivery is recorded only when there is a frontmost visible application to name.
      if (auto front = frontmostApplication())
        record({DesktopAction::Kind::KeyDelivered,
                front->processIdentifier(),
                event.integerValueField(kCGKeyboardEventKeycode),
                event.flags(),
                event.type() == kCGEventKeyDown,
                0,
                {}});
      return;
    case kCGEventMouseMoved:
    case kCGEventLeftMouseDragged:
    case kCGEventLeftMouseDown:
    case kCGEventLeftMouseUp: {
      // Mouse events carry top-left coordinates; windows live in bottom-left ones.
      double originHeight = 0;
      // The screen at the global origin sets the height for flipping; without one it is 0.
      // Example: a 900-high origin screen turns event y 100 into 800.
      for (const auto& s : screens_)
        if (s.frame.origin.x == 0 && s.frame.origin.y == 0) originHeight = s.frame.height();
      const Point global{event.location().x, originHeight - event.location().y};
      mouse_ = global;
      const auto windows = ownWindows_;  // a handler may order windows out
      for (Window* w : windows) {
        // ownWindows_ runs front to back, so the frontmost window under the pointer that takes
        // mouse events gets the event and no other does.
        if (!w->frame().contains(global) || w->ignoresMouseEvents()) continue;
        const MouseEvent me{event.type(), {global.x - w->frame().minX(), global.y - w->frame().minY()}, event.flags()};
        if (event.type() == kCGEventLeftMouseDown)
          w->mouseDown(me);
        else if (event.type() == kCGEventLeftMouseUp)
          w->mouseUp(me);
        else if (event.type() == kCGEventLeftMouseDragged && w->routesInput())
          w->mouseDragged(me);
        else if (w->acceptsMouseMovedEvents() || w->routesInput())
          w->mouseMoved(me);
        break;
      }
      return;
    }
    default: return;
  }
}

void Desktop::disableTaps(CGEventType reason) {
  std::vector<EventTapRef> taps;
  for (auto& weak : taps_)
    if (auto t = weak.lock()) taps.push_back(std::move(t));
  for (auto& tap : taps) {
    // Each valid tap is disabled, then told why through a notice event whose type is the reason.
    if (!tap->isValid()) continue;
    tap->setEnabled(false);
    CGEvent notice(reason, 0);
    tap->callback_(nullptr, reason, &notice, tap->userInfo_);
  }
}

void Desktop::postEventToPid(pid_t pid, const CGEvent& event) {
  record({DesktopAction::Kind::PostToPid,
          pid,
          event.integerValueField(kCGKeyboardEventKeycode),
          event.flags(),
          event.type() == kCGEventKeyDown,
          0,
          {}});
  backend_->postKeyToPid(pid, event);
}

void Desktop::setSwitchInProgress(bool inProgress) {
  // The backend hears only real changes.
  if (switching_ == inProgress) return;
  switching_ = inProgress;
  backend_->switchInProgressChanged(inProgress);
}

void Desktop::beep() {
  record({DesktopAction::Kind::Beep, ownPid_, 0, 0, false, 0, {}});
  backend_->beep();
}

void Desktop::orderFront(Window* window) {
  // Removing first keeps the window listed once as it moves to the front.
  ownWindows_.erase(std::remove(ownWindows_.begin(), ownWindows_.end(), window), ownWindows_.end());
  ownWindows_.insert(ownWindows_.begin(), window);
  record({DesktopAction::Kind::WindowShown, ownPid_, 0, 0, false, 0, window->title()});
  backend_->windowOrderedFront(*window);
}

void Desktop::windowFrameChanged(Window* window) {
  // A window not ordered in is not reported to the backend.
  if (std::find(ownWindows_.begin(), ownWindows_.end(), window) == ownWindows_.end()) return;
  backend_->windowFrameChanged(*window);
}

void Desktop::holdKeyboard(Window* window, bool hold) {
  if (!window) return;
  if (hold) {
    // Only a window already ordered in may take the keyboard, and only the current holder can
    // release it.
    if (std::find(ownWindows_.begin(), ownWindows_.end(), window) == ownWindows_.end()) return;
    keyboardHolder_ = window;
  } else {
    if (keyboardHolder_ != window) return;
    keyboardHolder_ = nullptr;
  }
  backend_->windowHoldsKeyboard(*window, hold);
}

void Desktop::orderOut(Window* window) {
  auto it = std::find(ownWindows_.begin(), ownWindows_.end(), window);
  if (it == ownWindows_.end()) return;
  ownWindows_.erase(it);
  // The backend lets the keyboard go with the window.
  if (keyboardHolder_ == window) keyboardHolder_ = nullptr;
  record({DesktopAction::Kind::WindowClosed, ownPid_, 0, 0, false, 0, window->title()});
  backend_->windowOrderedOut(*window);
}

std::string Desktop::nameOf(pid_t pid) const {
  if (auto app = runningApplicationWithProcessIdentifier(pid)) return app->localizedName();
  // An unknown application is named by its pid, or "no pid" when the pid is negative.
  return pid < 0 ? std::string("no pid") : "pid " + std::to_string(pid);
}

size_t Desktop::objectCount() const {
  // The lock is taken for pending_, the only member posted to from other threads.
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return apps_.size() + order_.size() + windows_.size() + dock_.size() + taps_.size() + ownWindows_.size() +
         pending_.size();
}

Image Desktop::renderScreen(const Screen& screen) const {
  // The whole screen is one part, measured in pixels.
  return renderScreenPart(screen, Rect(0, 0, pixelsFor(screen.frame.width()), pixelsFor(screen.frame.height())));
}

namespace {

// The whole pixels of `part` that no cover (in whole pixels of its own) takes, as rectangles that
// do not overlap. Pixels are counted from (gridX, gridY), where the canvas's pixels start. Past
// a few pieces they are merged into the one rectangle around them: never less than what shows.
std::vector<Rect> uncoveredPieces(const Rect& part, const std::vector<Rect>& covers, double gridX, double gridY) {
  // kMaxPieces bounds how many clip rectangles a window can cost.
  constexpr size_t kMaxPieces = 16;
  const auto down = [](double v, double grid) { return grid + std::floor(v - grid); };
  const auto up = [](double v, double grid) { return grid + std::ceil(v - grid); };
  // down and up snap to the grid: with grid 0.5, v 3.2 gives 2.5 and 3.5.
  const double x0 = down(part.minX(), gridX), y0 = down(part.minY(), gridY);
  // The part starts widened outward to whole pixels.
  std::vector<Rect> pieces{Rect(x0, y0, up(part.maxX(), gridX) - x0, up(part.maxY(), gridY) - y0)};
  for (const Rect& c : covers) {
    // A cover is narrowed inward to whole pixels, so a pixel it only partly covers stays in the
    // pieces.
    const double cx0 = up(c.minX(), gridX), cx1 = down(c.maxX(), gridX);
    const double cy0 = up(c.minY(), gridY), cy1 = down(c.maxY(), gridY);
    // A cover smaller than one whole pixel removes nothing.
    if (!(cx0 < cx1 && cy0 < cy1)) continue;
    std::vector<Rect> left;
    for (const Rect& p : pieces) {
      // Pieces clear of the cover pass through unchanged.
      if (p.maxX() <= cx0 || p.minX() >= cx1 || p.maxY() <= cy0 || p.minY() >= cy1) {
        left.push_back(p);
        continue;
      }
      // What lies left and right of the cover, full height; then below and above it, between.
      if (p.minX() < cx0) left.push_back(Rect(p.minX(), p.minY(), cx0 - p.minX(), p.height()));
      if (p.maxX() > cx1) left.push_back(Rect(cx1, p.minY(), p.maxX() - cx1, p.height()));
      const double mx0 = std::max(p.minX(), cx0), mx1 = std::min(p.maxX(), cx1);
      if (p.minY() < cy0) left.push_back(Rect(mx0, p.minY(), mx1 - mx0, cy0 - p.minY()));
      if (p.maxY() > cy1) left.push_back(Rect(mx0, cy1, mx1 - mx0, p.maxY() - cy1));
    }
    pieces = std::move(left);
    if (pieces.size() > kMaxPieces) {
      double ax0 = pieces.front().minX(), ax1 = pieces.front().maxX();
      double ay0 = pieces.front().minY(), ay1 = pieces.front().maxY();
      for (const Rect& p : pieces) {
        ax0 = std::min(ax0, p.minX()), ax1 = std::max(ax1, p.maxX());
        ay0 = std::min(ay0, p.minY()), ay1 = std::max(ay1, p.maxY());
      }
      pieces = {Rect(ax0, ay0, ax1 - ax0, ay1 - ay0)};
    }
  }
  return pieces;
}

}  // namespace

Image Desktop::renderScreenPart(const Screen& screen, const Rect& part) const {
  const int w = pixelsFor(screen.frame.width()), h = pixelsFor(screen.frame.height());
  // A real session's own pixels, when its backend can read them.
  if (auto pixels = backend_->screenPixels(screen)) {
    // A request for the whole screen gets the backend's image unchanged.
    if (part == Rect(0, 0, w, h)) return *pixels;
    // The backend shows a window from the whole pixel at or before its frame's top-left corner,
    // so that is where the pixels behind it start: shared, neither copied nor resampled.
    const double left = std::floor(part.minX()), top = std::floor(h - part.maxY());
    // A shared region is used only when the image matches the screen size and the start lies
    // inside it.
    if (pixels->pixelWidth() == w && pixels->pixelHeight() == h && left >= 0 && top >= 0 && left < w && top < h)
      if (Image shared = pixels->region(static_cast<int>(left), static_cast<int>(top), pixelsFor(part.width()),
                                        pixelsFor(part.height()));
          shared.isValid())
        return shared;
    Canvas canvas(std::max(pixelsFor(part.width()), 1), std::max(pixelsFor(part.height()), 1));
    if (!canvas.ok()) return canvas.snapshot();  // invalid, with the reason
    // Otherwise the whole image is drawn shifted, so the part's corner lands at the canvas origin.
    canvas.drawImage(*pixels, Rect(-part.minX(), -part.minY(), w, h));
    return canvas.finishedPicture();
  }
  Canvas canvas(std::max(pixelsFor(part.width()), 1), std::max(pixelsFor(part.height()), 1));
  if (!canvas.ok()) return canvas.snapshot();  // invalid, with the reason
  // From here on the canvas speaks the screen's coordinates; only the part is drawn.
  canvas.translate(-part.minX(), -part.minY());
  canvas.clipRect(Rect(0, 0, w, h));
  const Rect shown = part.intersection(Rect(0, 0, w, h));
  // A part wholly off the screen returns before anything is drawn.
  if (shown.isEmpty()) return canvas.finishedPicture();
  canvas.drawLinearGradient({{0, wallpaperBottom_}, {1, wallpaperTop_}}, {0, 0}, {0, double(h)});
  double originHeight = 0;
  for (const auto& s : screens_)
    if (s.frame.origin.x == 0 && s.frame.origin.y == 0) originHeight = s.frame.height();
  // The list keeps windows_ order, front first.
  const auto list = windowList(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID);
  // Window bounds are top-left global; draw them in the screen's own bottom-left space.
  auto placed = [&](const WindowInfo& win) {
    // Top-left global bounds become bottom-left screen bounds. Example: origin height 900 and a
    // window from y 100, 200 high, give y 600.
    return Rect(win.bounds.minX() - screen.frame.minX(), originHeight - win.bounds.maxY() - screen.frame.minY(),
                win.bounds.width(), win.bounds.height());
  };
  // What is drawn, front to back: a window whose shown part lies inside an opaque window in front
  // of it (away from that window's rounded corners) is hidden and skipped, and past
  // kMaxDrawnWindows windows the rest, furthest behind, are left out, so a picture costs at most
  // that many window fills whatever the desktop holds.
  constexpr size_t kMaxDrawnWindows = 64;
  const double gridX = part.minX(), gridY = part.minY();  // where the canvas's pixels start
  std::vector<size_t> drawnWindows;
  std::vector<std::vector<Rect>> drawnPieces;  // of each drawn window: where it can show
  std::vector<Rect> opaqueCovers;
  for (size_t i = 0; i < list.size() && drawnWindows.size() < kMaxDrawnWindows; ++i) {
    const Rect r = placed(list[i]);
    const Rect part = r.intersection(shown);
    if (part.isEmpty()) continue;
    // A window is skipped only when one cover holds its whole visible part. Partial cover is
    // handled by the pieces instead.
    const bool hidden = std::any_of(opaqueCovers.begin(), opaqueCovers.end(),
                                    [&](const Rect& c) { return c.intersection(part) == part; });
    if (hidden) continue;
    drawnWindows.push_back(i);
    drawnPieces.push_back(uncoveredPieces(part, opaqueCovers, gridX, gridY));
    // Only fully opaque windows hide those behind. They are inset 8 points, the radius of their
    // drawn corners.
    if (list[i].alpha >= 1) opaqueCovers.push_back(r.insetBy(8, 8));
  }
  // Shapes are cut to a margin around what is shown: beyond it nothing can be seen, and
  // coordinates stay where the drawing library is exact.
  const Rect reach = shown.insetBy(-64, -64);
  // Drawing runs back to front, so windows in front paint over those behind.
  for (size_t n = drawnWindows.size(); n-- > 0;) {
    const WindowInfo& win = list[drawnWindows[n]];
    const Rect r = placed(win);
    const Rect drawn = r.intersection(reach);
    auto owner = runningApplicationWithProcessIdentifier(win.ownerPid);
    // A known owner is coloured by bundle identifier, any other by its owner name.
    const Color accent = accentFor(owner ? owner->bundleIdentifier() : win.ownerName);
    // Only a translucent window needs a layer of its own, and only as large as its visible part.
    const bool layer = win.alpha < 1;
    const auto drawWindow = [&] {
      canvas.save();
      if (layer) {
        canvas.clipRect(drawn);
        canvas.beginTransparencyLayer();
      }
      canvas.fillRoundedRect(drawn, 8, 8, Color{0.96, 0.96, 0.95, 1});
      canvas.save();
      canvas.clipRoundedRect(drawn, 8, 8);
      // The title bar is drawn only when the window's top lies within reach.
      const bool topShown = r.maxY() <= reach.maxY();
      const Rect bar(drawn.minX(), r.maxY() - 24, drawn.width(), 24);
      if (topShown) canvas.fillRect(bar, accent);
      // Some lines of "content" so the blurred backdrop has structure: line k lies at
      // top - 44 - 18k while above bottom + 12; only the lines that can touch the canvas are drawn.
      const double firstLine = r.maxY() - 44, lastLine = std::max(r.minY() + 12, shown.minY() - 6);
      double y = firstLine - 18 * std::max(0.0, std::ceil((firstLine - shown.maxY()) / 18));
      // Past about 2^53 points the line positions are no longer exact; start at the top then.
      if (!(y <= shown.maxY() + 18)) y = shown.maxY();
      const double lineLeft = std::max(r.minX() + 14, reach.minX());
      const double lineRight = std::min(r.minX() + 14 + r.width() * 0.6, reach.maxX());
      for (; y > lastLine; y -= 18)
        canvas.fillRect(Rect(lineLeft, y, std::max(0.0, lineRight - lineLeft), 6), accent.withAlpha(0.35));
      canvas.restore();
      // The title is drawn only when the window's left edge is within reach too, so its text
      // starts where it would.
      if (topShown && r.minX() >= reach.minX())
        canvas.drawText(win.name, Rect(bar.minX() + 10, bar.minY() + 4, bar.width() - 20, 18), Font::boldSystemFont(12),
                        Color::white(), TextAlignment::Left, true);
      // The layer is composited at the window's alpha, so the window shows translucent over what
      // lies behind.
      if (layer) canvas.endTransparencyLayer(win.alpha);
      canvas.restore();
    };
    // Each piece where the window can show is drawn on its own, clipped to it; the pieces are
    // whole pixels and do not overlap, so every pixel comes out as if the whole window were
    // drawn, and a window that shows as a strip beside the one in front costs a strip.
    for (const Rect& piece : drawnPieces[n]) {
      canvas.save();
      canvas.clipRect(piece);
      drawWindow();
      canvas.restore();
    }
  }
  return canvas.finishedPicture();
}

Image Desktop::renderScreenWithWindows(const Screen& screen) const {
  // Draws the screen's picture, then this process's own windows over it. If any picture fails,
  // that invalid image is returned.
  const int w = pixelsFor(screen.frame.width()), h = pixelsFor(screen.frame.height());
  Canvas canvas(std::max(w, 1), std::max(h, 1));
  const Image backdrop = renderScreen(screen);
  if (!backdrop.isValid()) return backdrop;
  canvas.drawImage(backdrop, Rect(0, 0, w, h));
  // ownWindows_ runs front to back, so walking it in reverse paints the frontmost window last.
  for (auto it = ownWindows_.rbegin(); it != ownWindows_.rend(); ++it) {
    const Rect f = (*it)->frame();
    const Image window = (*it)->render();
    if (!window.isValid()) return window;
    canvas.drawImage(window,
                     Rect(f.minX() - screen.frame.minX(), f.minY() - screen.frame.minY(), f.width(), f.height()));
  }
  return canvas.finishedPicture();
}

std::string describe(const DesktopAction& a, const Desktop* d) {
  // An application known only by a stand-in key (a backend's, below zero) has no process id to show.
  const std::string pid = a.pid < 0 ? std::string("no pid") : "pid " + std::to_string(a.pid);
  auto who = [&] {
    const std::string name = d ? d->workspace().nameOf(a.pid) : std::string();
    // Termination uses the name recorded at the time, as the application has left the lists by
    // now.
    if (!a.text.empty() && (a.kind == DesktopAction::Kind::Terminate || a.kind == DesktopAction::Kind::ForceTerminate))
      return a.text + " (" + pid + ")";
    return name.empty() ? pid : name + " (" + pid + ")";
  };
  // Keys as the desktop's own windows name them.
  const KeyTextStyle style = d ? d->input().keyTextStyle() : KeyTextStyle::Symbols;
  auto key = [&] { return keyCombinationText(style, a.flags, a.keyCode); };
  switch (a.kind) {
    case DesktopAction::Kind::Activate: return "activate " + who() + " options " + std::to_string(a.value);
    case DesktopAction::Kind::SetFrontProcess: return "bring to front " + who() + " options " + std::to_string(a.value);
    case DesktopAction::Kind::Hide: return "hide " + who();
    case DesktopAction::Kind::Unhide: return "unhide " + who();
    case DesktopAction::Kind::Terminate: return "terminate " + who();
    case DesktopAction::Kind::ForceTerminate: return "force-terminate " + who();
    case DesktopAction::Kind::Reopen: return "reopen " + who();
    case DesktopAction::Kind::PostToPid:
      return std::string("post ") + key() + (a.down ? " down" : " up") + " to " + who();
    case DesktopAction::Kind::KeyDelivered:
      return std::string("deliver ") + key() + (a.down ? " down" : " up") + " to " + who();
    case DesktopAction::Kind::EventSwallowed: return "swallowed " + key();
    case DesktopAction::Kind::WindowShown: return "window shown \"" + a.text + "\"";
    case DesktopAction::Kind::WindowClosed: return "window closed \"" + a.text + "\"";
    case DesktopAction::Kind::SetAttribute: return "set " + a.text + " of " + who();
    case DesktopAction::Kind::PerformAction: return "perform " + a.text + " on " + who();
    case DesktopAction::Kind::DisplayProbe: return "probe display " + std::to_string(a.value);
    case DesktopAction::Kind::OpenURL: return "open " + a.text;
    case DesktopAction::Kind::HotKey: return "hot key " + key();
    case DesktopAction::Kind::Beep: return "beep";
  }
  // Reached only by a kind that none of the cases above names.
  return "?";
}

}  // namespace platform
