#pragma once
// The status item as an icon in an XEmbed system tray (trayer, tint2, lxpanel, xfce4-panel): a
// small window of its own connection that asks the owner of _NET_SYSTEM_TRAY_S<n> to dock it,
// docks again whenever a tray takes that selection anew, and reports clicks on it. Main thread
// only; its descriptor is served by the main run loop.

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/result.h"
#include "platform/desktop/image.h"

namespace platform::x11 {

class TrayIcon {
 public:
  struct Events {
    std::function<void(bool docked)> dockChanged;
    // A button went up on the icon, which lies at this rectangle of the root (x, y of its
    // top-left corner, its width and height): what a menu it opens is placed against.
    std::function<void(int rootX, int rootY, int width, int height)> clicked;
  };
  // Connects to the display (empty: $DISPLAY); docks at once when a tray is there and `dock`.
  static Result<std::unique_ptr<TrayIcon>> open(const std::string& display, Image icon, Events events, bool dock);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Asks the tray there is to dock the icon, now and whenever a tray comes; false when none is
  // there now.
  bool dock();
  // Takes the icon out of the tray and stops asking.
  void undock();
  bool docked() const { return docked_; }
  // Whether some program owns the tray selection now.
  bool trayPresent();
  xcb_window_t window() const { return window_; }
  // Whether the tray that docked the icon runs upright, when it says (its orientation).
  std::optional<bool> upright();
  // Handles what the server sent; false once the connection is lost.
  bool processEvents();
  // Handles the events xcb already read (while this connection waited for a reply), if any.
  void processQueuedEvents();

 private:
  TrayIcon() = default;
  xcb_atom_t atom(const char* name);
  void createWindow();
  void destroyWindow();
  void draw(int width, int height);
  void setDocked(bool docked);
  void handle(xcb_generic_event_t* event);

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_atom_t selection_ = 0;
  xcb_window_t window_ = 0, manager_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  int width_ = 0, height_ = 0;
  bool wanted_ = false, docked_ = false, lost_ = false, embedded_ = false;
  Image icon_;
  Events events_;
  struct Source;
  std::unique_ptr<Source> source_;
};

}  // namespace platform::x11
