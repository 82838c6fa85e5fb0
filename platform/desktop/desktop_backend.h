#pragma once
// The edge of the desktop: what a windowing system does when the desktop is asked to act.
//
// Desktop (desktop.h) keeps the state the subsystems read (screens, applications, windows, the
// front-to-back order, the action log) and answers through its facets, one header each. Each
// facet that acts on the world has a backend part, declared beside it: ApplicationControl
// (Workspace), WindowControl (WindowServer), KeyRouting (EventInput), HotKeyGrabs (HotKeyCenter),
// WindowHost (OwnWindows) and ScreenSource (ScreenPictures). A backend implements every part:
// SimulatedBackend (below) lets every request succeed and changes nothing outside the model, for
// tests and the offline demo; the X11 one (platform/desktop/x11) mirrors the real session into
// the desktop and carries each request out for real. Translation between the interface's
// vocabulary and the windowing system's happens in a backend and nowhere else.

#include "platform/desktop/event_input.h"
#include "platform/desktop/hot_key_grabs.h"
#include "platform/desktop/own_windows.h"
#include "platform/desktop/screen_pictures.h"
#include "platform/desktop/window_server.h"
#include "platform/desktop/workspace.h"

namespace platform {

class HotKeyCenter;

class DesktopBackend : public ApplicationControl,
                       public WindowControl,
                       public KeyRouting,
                       public HotKeyGrabs,
                       public WindowHost,
                       public ScreenSource {
 public:
  virtual ~DesktopBackend() = default;
};

// The simulated desktop's backend: the model is the whole world.
class SimulatedBackend final : public DesktopBackend {
 public:
  // Combinations the simulation says another program holds are read from `hotKeys`.
  explicit SimulatedBackend(HotKeyCenter& hotKeys) : hotKeys_(hotKeys) {}

  bool activate(pid_t, bool) override { return true; }
  bool hide(pid_t) override { return true; }
  bool unhide(pid_t) override { return true; }
  bool terminate(pid_t, bool) override { return true; }
  bool opensWebPagesInBrowser() const override { return false; }

  bool raiseWindow(uint32_t) override { return true; }
  bool setWindowMinimized(uint32_t, bool) override { return true; }
  bool setWindowBounds(uint32_t, const Rect&) override { return true; }

  void postKeyToPid(pid_t, const CGEvent&) override {}
  void passKeyOn(const CGEvent&) override {}
  void switchInProgressChanged(bool) override {}
  KeyTextStyle keyTextStyle() const override { return KeyTextStyle::Symbols; }
  // The simulated machine's keyboard is the process's chosen layout (KeyboardLayout).
  std::optional<std::string> keyCapText(CGKeyCode key) override;
  void beep() override {}

  int32_t grabHotKey(uint32_t, uint32_t) override { return 0; }
  void releaseHotKey(uint32_t, uint32_t) override {}
  std::optional<std::string> hotKeyRefusal(uint32_t keyCode, uint32_t modifiers) override;

  void windowOrderedFront(Window&) override {}
  void windowOrderedOut(Window&) override {}
  void windowFrameChanged(Window&) override {}
  void windowHoldsKeyboard(Window&, bool) override {}

  std::optional<Image> screenPixels(const Screen&) override { return std::nullopt; }

 private:
  HotKeyCenter& hotKeys_;
};

}  // namespace platform
