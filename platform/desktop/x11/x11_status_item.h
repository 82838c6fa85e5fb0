#pragma once
// The status item on an X session: a StatusNotifierItem while a watcher on the session bus shows
// it, else an icon in the XEmbed system tray whose click opens the menu as a pop-up menu window;
// with neither, nothing but one line in the system log at the start. Either host that goes and
// comes back gets the item again. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/geometry.h"
#include "platform/desktop/status_item.h"

namespace platform {
class PopupMenu;
}

namespace platform::x11 {

class X11Session;
class StatusNotifier;
class TrayIcon;

class X11StatusItem : public StatusItem {
 public:
  X11StatusItem(X11Session& session, std::string display, StatusItemModel model);
  ~X11StatusItem() override;
  void menuChanged() override;
  std::string hostKind() const override;

  // Opens the menu as a pop-up menu window with its top-left corner at this root point (a host
  // of the bus names only a point).
  void openMenuAt(int rootX, int rootY);
  // Opens it against the icon's rectangle on the root (x, y of its top-left corner): under it, or
  // above it at the screen's bottom, inside the screen; beside the tray's bar when that bar is
  // upright (a panel along the screen's left or right edge).
  void openMenuBeside(int rootX, int rootY, int width, int height);
  // The menu open now; nullptr when none is.
  PopupMenu* openMenu() const;
  StatusNotifier* notifier() const { return notifier_.get(); }
  TrayIcon* trayIcon() const { return tray_.get(); }

 private:
  void hostsChanged();
  // The tray icon is out of its tray: the menu its click opened closes.
  void trayWent();
  // A second click on the icon closes the menu the first opened: true when it did.
  bool closedOpenMenu();
  std::vector<StatusMenuEntry> entriesNow() const;
  std::function<void(int id)> chooser();
  // A root rectangle (x, y of its top-left corner) in the desktop's bottom-left space.
  Rect rootRectangle(int rootX, int rootY, int width, int height) const;
  // Where the tray holding the icon lies (its top-level window; null when that cannot be told),
  // and whether it runs upright when the tray or its panel says so.
  struct TrayBar {
    Rect frame = Rect::null();
    std::optional<bool> upright;
  };
  TrayBar trayBar() const;

  X11Session& session_;
  StatusItemModel model_;
  std::unique_ptr<StatusNotifier> notifier_;
  std::unique_ptr<TrayIcon> tray_;
  std::shared_ptr<PopupMenu> menu_;
  bool menuFromTray_ = false;  // menu_ was opened by a click on the tray icon
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes every status item of the program one of this session (display: as the session was
// opened, empty for $DISPLAY). Undone by setStatusItemFactory(nullptr).
void installStatusItems(X11Session& session, const std::string& display);

}  // namespace platform::x11
