#pragma once
// The desktop every subsystem calls. It keeps the state of the screens, running applications
// and their windows, the window server's front-to-back order, the Dock's badges, the key-event
// tap and this process's windows, and it answers through facets, one small interface a concern,
// each in a header of its own: ScreenLayout, Workspace, WindowServer, Dock, EventInput,
// HotKeyCenter, OwnWindows, ActionLog and ScreenPictures. A caller asks for the facet it uses
// (desktop.workspace()) and holds that rather than the whole desktop. Everything done to it
// changes its state as the real desktop would and is recorded, in order, in its action log.
//
// What a request does beyond the state is its backend's (desktop_backend.h): the simulated one
// that tests and the offline demo drive, or the X11 one (platform/desktop/x11), which keeps this
// state in step with the real session and carries each request out for real. The calls under
// "The model" build and mirror the state; only simulations and backends use them.
//
// Coordinates: screen frames and the mouse location are in global bottom-left coordinates (y up,
// origin at the bottom left of the origin screen); window bounds, mouse events and accessibility
// positions are in global top-left coordinates (y down, origin at the top left of that screen).
//
// Main thread only, except input().postEvent(), which any thread may call.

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
#include "platform/desktop/action_log.h"
#include "platform/desktop/dock.h"
#include "platform/desktop/event_input.h"
#include "platform/desktop/own_windows.h"
#include "platform/desktop/screen_layout.h"
#include "platform/desktop/screen_pictures.h"
#include "platform/desktop/window_server.h"
#include "platform/desktop/workspace.h"
#include "platform/desktop/geometry.h"
#include "platform/desktop/image.h"

namespace platform {

class HotKeyCenter;
class Window;

class Desktop : public std::enable_shared_from_this<Desktop>,
                private ScreenLayout,
                private Workspace,
                private WindowServer,
                private Dock,
                private EventInput,
                private OwnWindows,
                private ActionLog,
                private ScreenPictures {
 public:
  // A simulated desktop: empty, with the simulated backend.
  static std::shared_ptr<Desktop> create();
  ~Desktop();

  // The desktop every platform call addresses; none until one is installed.
  static std::shared_ptr<Desktop> current();
  static void setCurrent(std::shared_ptr<Desktop> desktop);

  // ----- The facets
  ScreenLayout& screenLayout() { return *this; }
  const ScreenLayout& screenLayout() const { return *this; }
  Workspace& workspace() { return *this; }
  const Workspace& workspace() const { return *this; }
  WindowServer& windowServer() { return *this; }
  const WindowServer& windowServer() const { return *this; }
  Dock& dock() { return *this; }
  const Dock& dock() const { return *this; }
  EventInput& input() { return *this; }
  const EventInput& input() const { return *this; }
  HotKeyCenter& hotKeyCenter();  // registrations, their handlers and the system's shortcuts
  // The same, for a holder whose registrations may outlive the desktop: once the desktop is gone,
  // releasing them asks no backend.
  std::shared_ptr<HotKeyCenter> sharedHotKeyCenter() { return hotKeys_; }
  OwnWindows& ownWindows() { return *this; }
  const OwnWindows& ownWindows() const { return *this; }
  ActionLog& actionLog() { return *this; }
  const ActionLog& actionLog() const { return *this; }
  ScreenPictures& pictures() { return *this; }
  const ScreenPictures& pictures() const { return *this; }

  // ----- The model: building a simulation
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

  // ----- The model: keeping it in step with a real session (backends)
  // Replaces the backend (the simulated one until then).
  void setBackend(std::shared_ptr<DesktopBackend> backend);
  DesktopBackend& backend() const { return *backend_; }
  void setScreens(std::vector<Screen> screens);
  // The application went away: it is marked terminated and leaves every list (not recorded).
  void removeApplication(pid_t pid);
  void setApplicationHidden(pid_t pid, bool hidden);
  // Replaces every window, front to back.
  void setWindows(std::vector<WindowEntry> frontToBack) { windows_ = std::move(frontToBack); }

  // Counts of the model's objects, for memory checks: applications, windows, dock items, taps,
  // own windows, queued events.
  size_t objectCount() const;

 private:
  Desktop();

  // ScreenLayout
  const std::vector<Screen>& screens() const override { return screens_; }
  std::optional<Screen> mainScreen() const override;
  Point mouseLocation() const override { return mouse_; }
  std::vector<uint32_t> displaysWithRect(const Rect& bottomLeftRect, size_t maxDisplays) const override;
  bool requestDisplayProbe(uint32_t displayID, uint32_t options) override;

  // Workspace
  std::vector<RunningApplicationRef> runningApplications() const override;
  RunningApplicationRef runningApplicationWithProcessIdentifier(pid_t pid) const override;
  std::vector<RunningApplicationRef> runningApplicationsWithBundleIdentifier(const std::string& id) const override;
  RunningApplicationRef frontmostApplication() const override;
  std::vector<pid_t> applicationsInFrontToBackOrder() const override;
  bool reopenApplication(pid_t pid) override;
  bool openURL(const std::string& path) override;
  bool opensWebPagesInBrowser() const override { return backend_->opensWebPagesInBrowser(); }
  std::optional<ProcessSerialNumber> getProcessForPID(pid_t pid) const override;
  bool setFrontProcessWithOptions(const ProcessSerialNumber& psn, unsigned options) override;
  pid_t ownProcessIdentifier() const override { return ownPid_; }
  std::string nameOf(pid_t pid) const override;

  // WindowServer
  std::vector<WindowInfo> windowList(unsigned options, uint32_t relativeToWindow) const override;
  std::optional<WindowEntry> window(uint32_t number) const override;
  const std::vector<WindowEntry>& windowEntries() const override { return windows_; }
  bool raiseWindow(uint32_t number) override;
  bool setWindowMinimized(uint32_t number, bool minimized) override;
  bool setWindowBounds(uint32_t number, const Rect& bounds) override;

  // Dock
  const std::vector<DockItem>& dockItems() const override { return dock_; }
  bool isDockItemRunning(const DockItem& item) const override;

  // EventInput
  EventTapRef createEventTap(CGEventTapLocation location, CGEventTapPlacement placement, CGEventTapOptions options,
                             CGEventMask mask, CGEventTapCallBack callback, void* userInfo) override;
  void postEvent(const CGEvent& event) override;
  size_t dispatchPendingEvents() override;
  void sendEvent(const CGEvent& event) override;
  size_t pendingEventCount() const override;
  int eventSourceFd() const override { return eventFd_.get(); }
  void disableTaps(CGEventType reason) override;
  void postEventToPid(pid_t pid, const CGEvent& event) override;
  void setSwitchInProgress(bool inProgress) override;
  bool switchInProgress() const override { return switching_; }
  bool isProcessTrusted() const override { return trusted_; }
  KeyTextStyle keyTextStyle() const override { return backend_->keyTextStyle(); }
  std::optional<std::string> keyCapText(CGKeyCode key) const override { return backend_->keyCapText(key); }
  void beep() override;

  // OwnWindows
  void orderFront(Window* window) override;
  void orderOut(Window* window) override;
  void windowFrameChanged(Window* window) override;
  std::vector<Window*> visibleWindows() const override { return ownWindows_; }
  bool hasKeyWindow() const override;
  void holdKeyboard(Window* window, bool hold) override;
  Window* keyboardHolder() const override { return keyboardHolder_; }
  void userAskedNow() override { backend_->userAskedNow(); }

  // ActionLog
  const std::vector<DesktopAction>& actions() const override { return actions_; }
  void clearActions() override {
    actions_.clear();
    actions_.shrink_to_fit();
  }
  void record(DesktopAction action) override { actions_.push_back(std::move(action)); }

  // ScreenPictures
  Image renderScreen(const Screen& screen) const override;
  Image renderScreenPart(const Screen& screen, const Rect& part) const override;
  Image renderScreenWithWindows(const Screen& screen) const override;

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
  Window* keyboardHolder_ = nullptr;  // the window that holds the whole keyboard, if one does
  std::vector<DesktopAction> actions_;
  mutable std::mutex pendingMutex_;
  std::vector<CGEvent> pending_;
  UniqueFd eventFd_;
  std::shared_ptr<HotKeyCenter> hotKeys_;
  std::shared_ptr<DesktopBackend> backend_;
};

}  // namespace platform
