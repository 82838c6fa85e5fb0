#include "platform/desktop/x11/x11_status_item.h"

#include <cstdlib>

#include "platform/app/system_log.h"
#include "platform/desktop/popup_menu.h"
#include "platform/desktop/x11/status_notifier.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"
#include "platform/desktop/x11/x11_tray_icon.h"

namespace platform::x11 {

X11StatusItem::X11StatusItem(X11Session& session, std::string display, StatusItemModel model)
    : session_(session), model_(std::move(model)) {
  std::weak_ptr<bool> alive = alive_;
  // An entry chosen in a menu the tray shows itself comes over the bus, with no X time: the
  // choice is the user's action with this process now (what it shows takes the focus).
  StatusItemModel onBus = model_;
  if (onBus.chosen)
    onBus.chosen = [this, alive, chosen = onBus.chosen](int id) {
      if (!alive.expired()) session_.userAskedNow();
      chosen(id);
    };
  auto opened = StatusNotifier::connect(std::move(onBus), {[this, alive](bool) {
                                                             if (!alive.expired()) hostsChanged();
                                                           },
                                                           [this, alive](int x, int y) {
                                                             if (!alive.expired()) openMenuAt(x, y);
                                                           }});
  if (opened) notifier_ = std::move(*opened);
  const bool shownOnBus = notifier_ && notifier_->registered();
  auto tray = TrayIcon::open(display, model_.icon,
                             {[this, alive](bool docked) {
                                if (alive.expired()) return;
                                if (!docked) trayWent();
                                hostsChanged();
                              },
                              [this, alive](int x, int y, int width, int height) {
                                if (!alive.expired()) openMenuBeside(x, y, width, height);
                              }},
                             !shownOnBus);
  if (tray) tray_ = std::move(*tray);
  if (!shownOnBus && !(tray_ && tray_->trayPresent()))
    systemLog(SystemLogPriority::Notice, "platform",
              "no tray to show the status item in (no StatusNotifierWatcher on the session bus, no XEmbed "
              "system tray); start kestrix again to open its preferences");
}

X11StatusItem::~X11StatusItem() {
  *alive_ = false;
  if (menu_) menu_->close();
}

void X11StatusItem::hostsChanged() {
  // The bus's watcher is preferred: the tray icon is there only while no watcher shows the item.
  if (!tray_) return;
  if (notifier_ && notifier_->registered())
    tray_->undock();
  else if (!tray_->docked())
    tray_->dock();
}

void X11StatusItem::trayWent() {
  // The icon the menu hangs from is gone with its tray (the tray quit or died, or put the icon
  // back on the root): the menu goes too, and lets the pointer and keyboard go, rather than stay
  // where the icon was and hold the keyboard until Escape.
  if (menuFromTray_ && menu_ && menu_->isOpen()) menu_->close();
  menuFromTray_ = false;
}

void X11StatusItem::menuChanged() {
  if (notifier_) notifier_->menuChanged();
}

std::string X11StatusItem::hostKind() const {
  if (notifier_ && notifier_->registered()) return "StatusNotifierItem";
  if (tray_ && tray_->docked()) return "XEmbed";
  return "none";
}

bool X11StatusItem::closedOpenMenu() {
  if (!(menu_ && menu_->isOpen())) return false;
  menu_->close();  // a second click on the icon closes the menu it opened
  return true;
}

std::vector<StatusMenuEntry> X11StatusItem::entriesNow() const {
  return model_.menu ? model_.menu() : std::vector<StatusMenuEntry>{};
}

std::function<void(int id)> X11StatusItem::chooser() {
  std::weak_ptr<bool> alive = alive_;
  return [this, alive](int id) {
    if (!alive.expired() && model_.chosen) model_.chosen(id);
  };
}

void X11StatusItem::openMenuAt(int rootX, int rootY) {
  if (closedOpenMenu()) return;
  menu_ = PopupMenu::open(entriesNow(), session_.pointOfRoot(rootX, rootY), chooser());
  menuFromTray_ = false;
  session_.showPanels();
}

Rect X11StatusItem::rootRectangle(int rootX, int rootY, int width, int height) const {
  // Its bottom-left corner is the root point of its bottom edge.
  const Point bottomLeft = session_.pointOfRoot(rootX, rootY + height);
  return Rect(bottomLeft.x, bottomLeft.y, width, height);
}

X11StatusItem::TrayBar X11StatusItem::trayBar() const {
  using namespace detail;
  // The tray's own top-level window (or the window manager's frame around it): the icon's
  // ancestor just below the root. Which way it runs the tray may say (its orientation), else a
  // panel along the way by the screen edge it keeps free (its strut: left, right, top, bottom).
  xcb_connection_t* c = session_.connection();
  TrayBar bar;
  if (tray_) bar.upright = tray_->upright();
  xcb_atom_t strutAtom = XCB_ATOM_NONE;
  if (auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 13, "_NET_WM_STRUT"), nullptr)) {
    strutAtom = r->atom;
    std::free(r);
  }
  xcb_window_t window = tray_ ? tray_->window() : 0, topLevel = 0;
  for (int depth = 0; window && window != session_.root() && depth < 16; ++depth) {
    if (!bar.upright && strutAtom != XCB_ATOM_NONE) {
      const Property strut = reply(c, request(c, window, strutAtom, 4));
      if (strut.has(32) && strut.count() >= 4) {
        const uint32_t* sides = strut.data<uint32_t>();
        if (sides[0] || sides[1])
          bar.upright = true;
        else if (sides[2] || sides[3])
          bar.upright = false;
      }
    }
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) return {};
    topLevel = window;
    window = tree->parent;
    std::free(tree);
  }
  if (window != session_.root() || !topLevel) return {};
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, topLevel), nullptr);
  auto* origin = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, topLevel, window, 0, 0), nullptr);
  if (geometry && origin)
    bar.frame = rootRectangle(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
  else
    bar = {};
  std::free(geometry);
  std::free(origin);
  return bar;
}

void X11StatusItem::openMenuBeside(int rootX, int rootY, int width, int height) {
  if (closedOpenMenu()) return;
  const TrayBar bar = trayBar();
  menu_ = PopupMenu::openBeside(entriesNow(), rootRectangle(rootX, rootY, width, height), chooser(), {}, bar.frame,
                                bar.upright);
  menuFromTray_ = true;
  session_.showPanels();
}

PopupMenu* X11StatusItem::openMenu() const { return menu_ && menu_->isOpen() ? menu_.get() : nullptr; }

void installStatusItems(X11Session& session, const std::string& display) {
  setStatusItemFactory([&session, display](StatusItemModel model) -> std::unique_ptr<StatusItem> {
    return std::make_unique<X11StatusItem>(session, display, std::move(model));
  });
}

}  // namespace platform::x11
