#pragma once
// The edge of the desktop: what a real windowing system does when the desktop is asked to act.
//
// Desktop (desktop.h) is the one interface the subsystems call; it keeps the state they read
// (screens, applications, windows, the front-to-back order, the action log). Without a backend
// it is the simulated desktop: every action changes only that state. With a backend installed
// (the X11 one in platform/desktop/x11), the backend mirrors the real session into that state
// and each action is also carried out for real through the calls below. Translation between
// the interface's vocabulary and the windowing system's happens here and nowhere else.
//
// Coordinates follow desktop.h: window bounds in global top-left coordinates.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/event.h"
#include "platform/desktop/geometry.h"
#include "platform/desktop/image.h"
#include "platform/desktop/key_text.h"

namespace platform {

class Window;
struct Screen;

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  // ----- Applications (false when the request could not be made)
  virtual bool activate(pid_t pid, bool allWindows) = 0;
  virtual bool hide(pid_t pid) = 0;
  virtual bool unhide(pid_t pid) = 0;
  virtual bool terminate(pid_t pid, bool force) = 0;

  // ----- Windows of other processes
  virtual bool raiseWindow(uint32_t number) = 0;
  virtual bool setWindowMinimized(uint32_t number, bool minimized) = 0;
  virtual bool setWindowBounds(uint32_t number, const Rect& topLeftBounds) = 0;

  // ----- Keys
  // A keyboard event for one process (its focused window).
  virtual void postKeyToPid(pid_t pid, const CGEvent& event) = 0;
  // A key event that went through the taps unswallowed: it goes on to the focused client.
  virtual void passKeyOn(const CGEvent& event) = 0;
  // Hot keys: the first registration of a combination grabs it, the last release lets it go.
  // Returns 0 (noErr) or eventHotKeyExistsErr when another program holds the combination.
  virtual int32_t grabHotKey(uint32_t keyCode, uint32_t modifiers) = 0;
  virtual void releaseHotKey(uint32_t keyCode, uint32_t modifiers) = 0;
  // Why the combination cannot be grabbed (another program holds it, the keyboard has no such
  // key), in words for the user; none when it can be, or when this process holds it already.
  virtual std::optional<std::string> hotKeyRefusal(uint32_t /*keyCode*/, uint32_t /*modifiers*/) {
    return std::nullopt;
  }
  // A switch began or ended (Desktop::setSwitchInProgress): the keyboard belongs to it until its
  // end, whether or not a panel showed.
  virtual void switchInProgressChanged(bool /*inProgress*/) {}

  // ----- This process's windows
  virtual void windowOrderedFront(Window& window) = 0;
  virtual void windowOrderedOut(Window& window) = 0;
  // A window that is up has a new frame (window.frame()).
  virtual void windowFrameChanged(Window& window) = 0;

  // ----- Texts: how shortcuts are named to the users of this windowing system.
  virtual KeyTextStyle keyTextStyle() const { return KeyTextStyle::Symbols; }

  // ----- Sound: the alert sound (the system's bell), when the user's input was refused.
  virtual void beep() {}

  // ----- Drawing: the screen's real pixels (without this process's windows), when they can be read.
  virtual std::optional<Image> screenPixels(const Screen& screen) = 0;
};

}  // namespace platform
