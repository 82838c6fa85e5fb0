#pragma once
// A window of this process (the platform's window class): a frame on a screen, a content view,
// and the ordering, level and mouse handling the panels need. Ordering a window front or out
// tells the desktop, which routes mouse events to it and records both; so does a new frame while
// the window is up.
//
// Each window is of one kind, which tells a real windowing system what users expect of it:
// - Panel: a borderless window above everything that has the keyboard while it is up (the
//   switchers' panels);
// - Ordinary: a window of its own the window manager frames, moves and closes (preferences,
//   what's new); it never takes the whole keyboard;
// - Dialog: an ordinary window that asks something, in front of its parent window or centred;
// - Menu: a pop-up menu, borderless, with the pointer and keyboard only while it is open;
// - ToolTip: a small borderless window beside the pointer that takes no input at all.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/desktop/view.h"

namespace platform {

inline constexpr unsigned NSWindowStyleMaskBorderless = 0;
inline constexpr int NSBackingStoreBuffered = 2;
inline constexpr int NSStatusWindowLevel = 25;
inline constexpr unsigned NSWindowCollectionBehaviorCanJoinAllSpaces = 1;

enum class WindowKind { Panel, Ordinary, Dialog, Menu, ToolTip };

// Posted on the default notification centre, the window as sender, when a window that took keys
// stops taking them: it went out, or the windowing system gave the keyboard focus elsewhere.
inline constexpr const char* kWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";

class Window;

// What a window's owner is told of, and asked, as the user acts on the window itself.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // The user asked to close the window (the window manager's close button): false keeps it open.
  virtual bool windowShouldClose(Window&) { return true; }
  virtual void windowWillClose(Window&) {}
  // The user moved or resized the window on the screen.
  virtual void windowDidMove(Window&) {}
  virtual void windowDidResize(Window&) {}
};

class Window {
 public:
  // contentRect is relative to the screen's lower-left corner when a screen is given.
  Window(const Rect& contentRect, unsigned styleMask, int backing, bool defer, std::optional<Screen> screen);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  Rect frame() const { return frame_; }  // global bottom-left coordinates
  // While the window is up, the new frame moves and resizes it on the screen too.
  void setFrame(const Rect& frame, bool display);
  // The windowing system moved or resized the window (the user dragged it): the frame follows,
  // and the delegate is told.
  void frameChangedOnScreen(const Rect& frame);
  std::optional<Screen> screen() const { return screen_; }
  // How small and large the user may make the window (the window manager keeps it within them);
  // none: the window keeps the size it is given. The content view follows a resize, and its
  // subviews by their autoresizing masks.
  std::optional<Size> minSize() const { return minSize_; }
  std::optional<Size> maxSize() const { return maxSize_; }
  void setResizeLimits(std::optional<Size> min, std::optional<Size> max);
  bool isResizable() const { return minSize_.has_value(); }

  std::shared_ptr<View> contentView() const { return content_; }
  virtual void setContentView(std::shared_ptr<View> view);

  int level() const { return level_; }
  void setLevel(int l) { level_ = l; }
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double a) { alpha_ = a; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o) { opaque_ = o; }
  Color backgroundColor() const { return background_; }
  void setBackgroundColor(Color c) { background_ = c; }
  bool isExcludedFromWindowsMenu() const { return excludedFromMenu_; }
  void setExcludedFromWindowsMenu(bool e) { excludedFromMenu_ = e; }
  unsigned collectionBehavior() const { return collection_; }
  void setCollectionBehavior(unsigned c) { collection_ = c; }
  bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
  void setAcceptsMouseMovedEvents(bool a) { acceptsMouseMoved_ = a; }
  bool allowsConcurrentViewDrawing() const { return concurrentDrawing_; }
  void setAllowsConcurrentViewDrawing(bool c) { concurrentDrawing_ = c; }
  std::string title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  WindowKind kind() const { return kind_; }
  void setKind(WindowKind k) { kind_ = k; }
  // The window a dialog belongs to; none: the dialog is centred on its screen.
  Window* parentWindow() const { return parent_; }
  void setParentWindow(Window* parent) { parent_ = parent; }
  // The picture the window manager shows for the window (its task bar entry); none: its own.
  const Image& icon() const { return icon_; }
  void setIcon(Image icon) { icon_ = std::move(icon); }
  WindowDelegate* delegate() const { return delegate_; }
  void setDelegate(WindowDelegate* d) { delegate_ = d; }
  // Panels say so themselves; every other kind takes keys while in front.
  virtual bool canBecomeKeyWindow() const { return kind_ != WindowKind::Panel && kind_ != WindowKind::ToolTip; }
  virtual bool acceptsFirstResponder() const { return false; }

  void makeKeyAndOrderFront();
  // The window comes up without the user asking for it at that moment (a notice on a timer, what a
  // check in the background found): it shows where the user is, and the keys stay with the window
  // the user types in. Brought to the front again while it is up, it is asked for.
  bool comesUnasked() const { return comesUnasked_; }
  void setComesUnasked(bool unasked) { comesUnasked_ = unasked; }
  void orderOut();
  // Closes the window as its close button does: the delegate may refuse, else it is told and the
  // window goes.
  void performClose();
  bool isVisible() const { return visible_; }
  // The window stopped being the one that takes keys (see kWindowDidResignKeyNotification).
  void resignKeyWindow();

  // Mouse events in the window's base space. The base class hands them to the content view's
  // tree: the view hit, the view pressed, the view under the pointer (see View), and tell the
  // tool tips (tool_tips.h) where the pointer rests; a press, a key or leaving hides a tip. Panels
  // take their input themselves: for them the base class does nothing.
  virtual void mouseMoved(const MouseEvent& e);
  virtual void mouseDown(const MouseEvent& e);
  virtual void mouseUp(const MouseEvent& e);
  virtual void mouseDragged(const MouseEvent& e);
  virtual void mouseExited(const MouseEvent& e);  // the pointer left the window
  virtual void scrollWheel(const MouseEvent& e);
  // Key-down, key-up and flags-changed events while this is the front window that can become
  // key; true when the window took the event. The base class moves between its key views on Tab
  // (Shift+Tab backwards) and gives other key-downs to its first responder.
  virtual bool handleKeyEvent(const CGEvent& event);

  bool routesInput() const { return kind_ != WindowKind::Panel && kind_ != WindowKind::ToolTip; }
  // The pointer's events pass through it to what lies below (a tool tip).
  bool ignoresMouseEvents() const { return kind_ == WindowKind::ToolTip; }
  // The view that gets the keys; none at first.
  View* firstResponder() const { return firstResponder_.lock().get(); }
  // False when the view is not in this window or does not accept keys (none is always taken).
  bool makeFirstResponder(View* view);
  // The next view that accepts keys, in the tree's order, after the first responder (before it
  // when backwards), round to the first; false when there is none.
  bool selectNextKeyView(bool backwards = false);

  // The window as it looks on its screen: what lies behind it, then its content. With a largest
  // size, a window larger than that is drawn only so far, from its top-left corner (the rest could
  // not be seen on any screen).
  Image render(std::optional<Size> largest = std::nullopt) const;

 private:
  // The one place the first responder changes: the old one is told, then the new one.
  void moveFirstResponder(std::shared_ptr<View> view);
  Rect frame_;
  std::optional<Size> minSize_, maxSize_;
  std::optional<Screen> screen_;
  std::shared_ptr<View> content_;
  int level_ = 0;
  double alpha_ = 1.0;
  bool opaque_ = true;
  Color background_ = Color::white();
  bool excludedFromMenu_ = false;
  unsigned collection_ = 0;
  bool acceptsMouseMoved_ = false;
  bool concurrentDrawing_ = true;
  bool comesUnasked_ = false;
  bool visible_ = false;
  std::string title_;
  WindowKind kind_ = WindowKind::Panel;
  Window* parent_ = nullptr;
  WindowDelegate* delegate_ = nullptr;
  Image icon_;
  std::weak_ptr<View> firstResponder_, pressed_, hovered_;
};

}  // namespace platform
