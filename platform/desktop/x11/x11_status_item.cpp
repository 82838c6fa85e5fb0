#include "platform/desktop/x11/x11_status_item.h"

#include "platform/app/system_log.h"
#include "platform/desktop/popup_menu.h"
#include "platform/desktop/x11/status_notifier.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_tray_icon.h"

namespace platform::x11 {

X11StatusItem::X11StatusItem(X11Session& session, std::string display, StatusItemModel model)
    : session_(session), model_(std::move(model)) {
  std::weak_ptr<bool> alive = alive_;
  auto opened = StatusNotifier::connect(model_, {[this, alive](bool) {
                                                   if (!alive.expired()) hostsChanged();
                                                 },
                                                 [this, alive](int x, int y) {
                                                   if (!alive.expired()) openMenuAt(x, y);
                                                 }});
  if (opened) notifier_ = std::move(*opened);
  const bool shownOnBus = notifier_ && notifier_->registered();
  auto tray = TrayIcon::open(display, model_.icon,
                             {[this, alive](bool) {
                                if (!alive.expired()) hostsChanged();
                              },
                              [this, alive](int x, int y) {
                                if (!alive.expired()) openMenuAt(x, y);
                              }},
                             !shownOnBus);
  if (tray) tray_ = std::move(*tray);
  if (!shownOnBus && !(tray_ && tray_->trayPresent()))
    systemLog(SystemLogPriority::Notice,
              "kestrix: no tray to show the status item in (no StatusNotifierWatcher on the session bus, no XEmbed "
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

void X11StatusItem::menuChanged() {
  if (notifier_) notifier_->menuChanged();
}

std::string X11StatusItem::hostKind() const {
  if (notifier_ && notifier_->registered()) return "StatusNotifierItem";
  if (tray_ && tray_->docked()) return "XEmbed";
  return "none";
}

void X11StatusItem::openMenuAt(int rootX, int rootY) {
  if (menu_ && menu_->isOpen()) {
    menu_->close();  // a second click on the icon closes the menu it opened
    return;
  }
  std::vector<StatusMenuEntry> entries = model_.menu ? model_.menu() : std::vector<StatusMenuEntry>{};
  std::weak_ptr<bool> alive = alive_;
  menu_ = PopupMenu::open(std::move(entries), session_.pointOfRoot(rootX, rootY), [this, alive](int id) {
    if (!alive.expired() && model_.chosen) model_.chosen(id);
  });
  session_.showPanels();
}

PopupMenu* X11StatusItem::openMenu() const { return menu_ && menu_->isOpen() ? menu_.get() : nullptr; }

void installStatusItems(X11Session& session, const std::string& display) {
  setStatusItemFactory([&session, display](StatusItemModel model) -> std::unique_ptr<StatusItem> {
    return std::make_unique<X11StatusItem>(session, display, std::move(model));
  });
}

}  // namespace platform::x11
