#pragma once
// The desktop every subsystem calls: screens, running applications and their windows, the window
// server's front-to-back order, the Dock's badges, the key-event tap and the accessibility element
// tree. Everything done to it changes its state as the real desktop would and is recorded, in
// order, in its action log.
//
// Without a backend it is the simulated desktop that tests and the offline demo drive. With a
// backend (desktop_backend.h; the X11 one lives in platform/desktop/x11) the backend keeps this
// state in step with the real session and carries each action out for real.
//
// Coordinates: screen frames and the mouse location are in global bottom-left coordinates (y up,
// origin at the bottom left of the origin screen); window bounds, mouse events and accessibility
// positions are in global top-left coordinates (y down, origin at the top left of that screen).
//
// Main thread only, except postEvent(), which any thread may call.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/app/unique_fd.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/event.h"
#include "platform/desktop/geometry.h"
#include "platform/desktop/image.h"

namespace platform {

class Desktop;
class HotKeyCenter;
class Window;

// NSApplicationActivationPolicy
enum class ActivationPolicy { Regular = 0, Accessory = 1, Prohibited = 2 };
// NSApplicationActivationOptions
inline constexpr unsigned NSApplicationActivateAllWindows = 1;
inline constexpr unsigned NSApplicationActivateIgnoringOtherApps = 2;
// Window-list options
inline constexpr unsigned kCGWindowListOptionAll = 0;
inline constexpr unsigned kCGWindowListOptionOnScreenOnly = 1;
inline constexpr unsigned kCGWindowListExcludeDesktopElements = 16;
inline constexpr uint32_t kCGNullWindowID = 0;
// Windows at or below this layer are desktop elements (wallpaper, desktop icons).
inline constexpr int kCGDesktopIconWindowLevel = -2147483603;
// The layers of windows that are not an application's own (layer 0): the desktop behind
// everything, palettes and torn-off menus, utility panels, the Dock, status items and
// notifications, pop-up menus.
inline constexpr int kCGDesktopWindowLevel = -2147483628;
inline constexpr int kCGFloatingWindowLevel = 3;
inline constexpr int kCGUtilityWindowLevel = 19;
inline constexpr int kCGDockWindowLevel = 20;
inline constexpr int kCGStatusWindowLevel = 25;
inline constexpr int kCGPopUpMenuWindowLevel = 101;

struct Screen {
  uint32_t displayID = 0;
  Rect frame;         // global bottom-left coordinates
  Rect visibleFrame;  // the frame less the menu bar and the Dock
  friend bool operator==(const Screen&, const Screen&) = default;
};

// What is known of an application when the desktop is built.
struct ApplicationInfo {
  pid_t pid = 0;
  std::string bundleIdentifier;
  std::string name;
  std::string bundlePath;  // the bundle's folder, e.g. "/Applications/Mail.app"
  Image icon;
  bool hidden = false;
  ActivationPolicy activationPolicy = ActivationPolicy::Regular;
  bool agent = false;  // the bundle declares itself a user-interface element (no Dock tile)
};

struct WindowEntry {
  uint32_t number = 0;
  pid_t owner = 0;
  std::string title;
  int layer = 0;
  double alpha = 1.0;
  Rect bounds;  // global top-left coordinates
  bool onScreen = true;
  bool minimized = false;
};

// One entry of the window server's window list.
struct WindowInfo {
  uint32_t number = 0;
  pid_t ownerPid = 0;
  std::string ownerName;
  std::string name;
  int layer = 0;
  double alpha = 1.0;
  Rect bounds;
  bool onScreen = true;
};

struct DockItem {
  std::string title;
  std::string bundleIdentifier;  // the application the tile launches, when known
  std::string statusLabel;       // the badge; empty for none
};

// The platform's running-application object: one per process, shared by everybody who asks.
class RunningApplication {
 public:
  pid_t processIdentifier() const { return info_.pid; }
  const std::string& bundleIdentifier() const { return info_.bundleIdentifier; }
  const std::string& localizedName() const { return info_.name; }
  const Image& icon() const { return info_.icon; }
  // The bundle's location as a path; empty when the application has no bundle.
  const std::string& bundleURL() const { return info_.bundlePath; }
  bool isHidden() const { return info_.hidden; }
  ActivationPolicy activationPolicy() const { return info_.activationPolicy; }
  bool isTerminated() const { return terminated_; }
  bool isActive() const;
  bool declaresAgent() const { return info_.agent; }

  bool activateWithOptions(unsigned options);
  bool hide();
  bool unhide();
  bool terminate();  // a polite request
  bool forceTerminate();

 private:
  friend class Desktop;
  RunningApplication(std::weak_ptr<Desktop> d, ApplicationInfo s) : desktop_(std::move(d)), info_(std::move(s)) {}
  std::weak_ptr<Desktop> desktop_;
  ApplicationInfo info_;
  bool terminated_ = false;
};
using RunningApplicationRef = std::shared_ptr<RunningApplication>;

// One thing done to the desktop, in the order it happened.
struct DesktopAction {
  enum class Kind {
    Activate,         // pid, value = options
    SetFrontProcess,  // pid, value = options
    Hide,             // pid
    Unhide,           // pid
    Terminate,        // pid
    ForceTerminate,   // pid
    Reopen,           // pid
    PostToPid,        // pid, keyCode, flags, down
    KeyDelivered,     // pid (the frontmost application), keyCode, flags, down
    EventSwallowed,   // eventType, keyCode, flags
    WindowShown,      // a window of this process ordered front; text = its title
    WindowClosed,     // a window of this process ordered out
    SetAttribute,     // pid, text = "attribute" on the element
    PerformAction,    // pid, text = action
    DisplayProbe,     // value = display id, keyCode = options
    OpenURL,          // text = the file's path
    HotKey,           // a registered hot key took the key-down: keyCode, flags
    Beep,             // the alert sound
  };
  Kind kind;
  pid_t pid = 0;
  int64_t keyCode = 0;
  CGEventFlags flags = 0;
  bool down = false;
  uint64_t value = 0;
  std::string text;
};
std::string describe(const DesktopAction& action, const Desktop* desktop = nullptr);

// The key-event tap (a CFMachPort in the original interface).
using CGEventTapProxy = void*;
using CGEventTapCallBack = std::function<CGEvent*(CGEventTapProxy, CGEventType, CGEvent*, void*)>;

class EventTap {
 public:
  bool isEnabled() const { return enabled_ && valid_; }
  void setEnabled(bool on) { enabled_ = on; }
  bool isValid() const { return valid_; }
  void invalidate() { valid_ = false; }

 private:
  friend class Desktop;
  EventTap(CGEventMask mask, CGEventTapCallBack cb, void* info)
      : mask_(mask), callback_(std::move(cb)), userInfo_(info) {}
  CGEventMask mask_;
  CGEventTapCallBack callback_;
  void* userInfo_;
  bool enabled_ = false;
  bool valid_ = true;
};
using EventTapRef = std::shared_ptr<EventTap>;

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  static std::shared_ptr<Desktop> create();
  ~Desktop();

  // The desktop every platform call addresses; none until one is installed.
  static std::shared_ptr<Desktop> current();
  static void setCurrent(std::shared_ptr<Desktop> desktop);

  // ----- Building the model
  void addScreen(Screen screen);
  RunningApplicationRef addApplication(ApplicationInfo entry);
  void addWindow(WindowEntry entry);  // behind every existing window
  void addDockItem(DockItem item);
  // Most recently used first; applications not named keep their place behind the named ones.
  void setApplicationOrder(const std::vector<pid_t>& frontToBack);
  void setMainScreenIndex(size_t index) { mainScreenIndex_ = index; }
  void setMouseLocation(Point p) { mouse_ = p; }  // bottom-left coordinates
  void setProcessTrusted(bool trusted) { trusted_ = trusted; }
  void setWallpaper(Color top, Color bottom) { wallpaperTop_ = top, wallpaperBottom_ = bottom; }
  void setDockBadge(const std::string& title, const std::string& label);
  pid_t ownProcessIdentifier() const { return ownPid_; }

  // ----- Keeping the state in step with a real session (backends)
  void setBackend(std::shared_ptr<DesktopBackend> backend) { backend_ = std::move(backend); }
  DesktopBackend* backend() const { return backend_.get(); }
  void setScreens(std::vector<Screen> screens);
  // The application went away: it is marked terminated and leaves every list (not recorded).
  void removeApplication(pid_t pid);
  void setApplicationHidden(pid_t pid, bool hidden);
  // Replaces every window, front to back.
  void setWindows(std::vector<WindowEntry> frontToBack) { windows_ = std::move(frontToBack); }
  // Front to back, without copying: for callers that look through every window once per question.
  const std::vector<WindowEntry>& windowEntries() const { return windows_; }

  // ----- Screens (NSScreen)
  const std::vector<Screen>& screens() const { return screens_; }
  std::optional<Screen> mainScreen() const;
  Point mouseLocation() const { return mouse_; }

  // ----- Workspace (NSWorkspace, NSRunningApplication)
  std::vector<RunningApplicationRef> runningApplications() const;
  RunningApplicationRef runningApplicationWithProcessIdentifier(pid_t pid) const;
  std::vector<RunningApplicationRef> runningApplicationsWithBundleIdentifier(const std::string& id) const;
  RunningApplicationRef frontmostApplication() const;
  // Front-to-back order of running applications, most recently activated first.
  std::vector<pid_t> applicationsInFrontToBackOrder() const;
  // Asks the application to reopen: its minimised windows come back.
  bool reopenApplication(pid_t pid);
  // Opens a file with the application that handles it (recorded; the file must exist).
  bool openURL(const std::string& path);

  // ----- Process Manager
  struct ProcessSerialNumber {
    uint32_t highLongOfPSN = 0, lowLongOfPSN = 0;
  };
  std::optional<ProcessSerialNumber> getProcessForPID(pid_t pid) const;
  bool setFrontProcessWithOptions(const ProcessSerialNumber& psn, unsigned options);

  // ----- Window server
  std::vector<WindowInfo> windowList(unsigned options, uint32_t relativeToWindow = kCGNullWindowID) const;
  bool setWindowBounds(uint32_t number, const Rect& bounds);  // for the accessibility writes
  std::optional<WindowEntry> window(uint32_t number) const;
  // Brings the window to the front of the window list (its application's order is unchanged).
  bool raiseWindow(uint32_t number);
  bool setWindowMinimized(uint32_t number, bool minimized);
  std::vector<uint32_t> displaysWithRect(const Rect& bottomLeftRect, size_t maxDisplays) const;
  bool requestDisplayProbe(uint32_t displayID, uint32_t options);

  // ----- Dock
  const std::vector<DockItem>& dockItems() const { return dock_; }
  bool isDockItemRunning(const DockItem& item) const;

  // ----- Event taps and input
  // Fails (none) when the process is not trusted for accessibility, as the real call does.
  EventTapRef createEventTap(CGEventTapLocation location, CGEventTapPlacement placement, CGEventTapOptions options,
                             CGEventMask mask, CGEventTapCallBack callback, void* userInfo);
  // Queues an event at the hardware level; any thread. The run-loop source of the taps (see
  // eventSourceFd) or dispatchPendingEvents() delivers it.
  void postEvent(const CGEvent& event);
  // Delivers every queued event: through the enabled taps (newest first), then to its target.
  size_t dispatchPendingEvents();
  // postEvent + dispatchPendingEvents, for tests and scripted input on the main thread.
  void sendEvent(const CGEvent& event);
  size_t pendingEventCount() const;
  // Readable whenever events wait; what a run loop watches to serve the taps.
  int eventSourceFd() const { return eventFd_.get(); }
  // The system disables every tap (a slow callback): each is told with the given type.
  void disableTaps(CGEventType reason);
  // Posts a keyboard event to one process (CGEventPostToPid); recorded, not routed.
  void postEventToPid(pid_t pid, const CGEvent& event);
  // A switch is in progress, from its first key to its end: its keys belong to it whether or not
  // a panel shows, so a backend keeps the keyboard for it until it ends (and lets it go then).
  void setSwitchInProgress(bool inProgress);
  bool switchInProgress() const { return switching_; }

  // ----- Hot keys (see hot_keys.h): registrations, their handlers and the system's shortcuts
  HotKeyCenter& hotKeyCenter();

  // ----- Windows of this process (the panels)
  void orderFront(Window* window);
  void orderOut(Window* window);
  // A visible window's frame changed: the backend moves and resizes it.
  void windowFrameChanged(Window* window);
  std::vector<Window*> visibleWindows() const { return ownWindows_; }  // front first
  // One of them takes keys (not a panel): the process's local event monitors see its keys first.
  bool hasKeyWindow() const;

  // ----- Accessibility
  bool isProcessTrusted() const { return trusted_; }

  // ----- What happened
  const std::vector<DesktopAction>& actions() const { return actions_; }
  // Empties the log and gives its memory back.
  void clearActions() {
    actions_.clear();
    actions_.shrink_to_fit();
  }
  void record(DesktopAction action) { actions_.push_back(std::move(action)); }
  std::string nameOf(pid_t pid) const;  // for transcripts; "pid N" when unknown, "no pid" below zero

  // ----- Drawing
  // The screen's pixels as they stand (wallpaper and the on-screen windows, back to front),
  // without this process's panels; width × height of the screen's frame.
  Image renderScreen(const Screen& screen) const;
  // Only the part of it under `part` (in the screen's own bottom-left points), as a picture of
  // that size; what lies beyond the screen stays clear.
  Image renderScreenPart(const Screen& screen, const Rect& part) const;
  // The screen with this process's visible windows on top.
  Image renderScreenWithWindows(const Screen& screen) const;

  // Counts of the model's objects, for memory checks: applications, windows, dock items, taps,
  // own windows, queued events.
  size_t objectCount() const;

 private:
  Desktop();
  struct AppEntry {
    RunningApplicationRef app;
  };
  friend class RunningApplication;
  bool activate(pid_t pid, unsigned options, bool record);
  bool hide(pid_t pid);
  bool unhide(pid_t pid);
  bool terminate(pid_t pid, bool force);
  void moveToFront(pid_t pid);
  void raiseWindowsOf(pid_t pid, bool allWindows);
  void deliver(CGEvent& event);

  std::vector<Screen> screens_;
  size_t mainScreenIndex_ = 0;
  Point mouse_;
  bool trusted_ = true;
  bool switching_ = false;
  Color wallpaperTop_{0.15, 0.24, 0.38, 1}, wallpaperBottom_{0.36, 0.55, 0.64, 1};
  pid_t ownPid_;
  std::vector<RunningApplicationRef> apps_;  // launch order
  std::unordered_map<pid_t, RunningApplicationRef> byPid_;
  std::vector<pid_t> order_;          // front to back
  std::vector<WindowEntry> windows_;  // front to back
  std::vector<DockItem> dock_;
  std::vector<std::weak_ptr<EventTap>> taps_;  // newest first
  std::vector<Window*> ownWindows_;
  std::vector<DesktopAction> actions_;
  mutable std::mutex pendingMutex_;
  std::vector<CGEvent> pending_;
  UniqueFd eventFd_;
  std::shared_ptr<HotKeyCenter> hotKeys_;
  std::shared_ptr<DesktopBackend> backend_;
};

}  // namespace platform
