#pragma once
// This process's own windows (panels, menus, dialogs): which are up, front first, and which one
// takes keys.
//
// Callers use OwnWindows (most through Window itself); a backend shows them through WindowHost.

#include <vector>

namespace platform {

class Window;

class OwnWindows {
 public:
  virtual void orderFront(Window* window) = 0;
  virtual void orderOut(Window* window) = 0;
  // A visible window's frame changed: the backend moves and resizes it.
  virtual void windowFrameChanged(Window* window) = 0;
  virtual std::vector<Window*> visibleWindows() const = 0;  // front first
  // One of them takes keys (not a panel): the process's local event monitors see its keys first.
  virtual bool hasKeyWindow() const = 0;
  // While a window that is up holds the keyboard, every key combination comes to this process,
  // those another program or the window manager keeps for itself included (a shortcut recorder
  // must hear the combination it is given). One window holds it at a time; going out lets it go.
  virtual void holdKeyboard(Window* window, bool hold) = 0;
  virtual Window* keyboardHolder() const = 0;
  // The user asked this process for something just now outside its windows (started it again):
  // what it brings to the front next comes as the user's request, with the focus.
  virtual void userAskedNow() {}

 protected:
  ~OwnWindows() = default;
};

// What a backend does to show this process's windows.
class WindowHost {
 public:
  virtual void windowOrderedFront(Window& window) = 0;
  virtual void windowOrderedOut(Window& window) = 0;
  // A window that is up has a new frame (window.frame()).
  virtual void windowFrameChanged(Window& window) = 0;
  // The window holds the whole keyboard from now on (see OwnWindows::holdKeyboard), or lets it go.
  virtual void windowHoldsKeyboard(Window& window, bool hold) = 0;
  // See OwnWindows::userAskedNow.
  virtual void userAskedNow() {}

 protected:
  ~WindowHost() = default;
};

}  // namespace platform
