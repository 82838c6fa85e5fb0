#pragma once
// The status item as a StatusNotifierItem on the session bus (what panels of KDE Plasma, Xfce,
// waybar and GNOME's AppIndicator extension read), with its menu exported through the dbusmenu
// interface, over sd-bus. The bus's descriptor is served by the main run loop. The item registers
// with the session's StatusNotifierWatcher whenever one is there (at start, and each time one
// comes back) and tells its owner when the watcher comes and goes. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/data/result.h"
#include "platform/desktop/status_item.h"

namespace platform::x11 {

class StatusNotifier {
 public:
  struct Events {
    // A watcher now shows the item (true), or no watcher is left to show it (false); also false
    // when the bus itself goes.
    std::function<void(bool shown)> watcherChanged;
    // The host asked to show the menu itself at this root point (a click on an item that
    // offers its menu through dbusmenu does not come here).
    std::function<void(int x, int y)> activated;
  };
  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS or the user's bus) and exports the
  // item; an error when there is no session bus.
  static Result<std::unique_ptr<StatusNotifier>> connect(StatusItemModel model, Events events);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Whether a watcher has the item now.
  bool registered() const;
  // The well-known name the item owns on the bus ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& serviceName() const;
  // The menu may have changed: hosts holding a copy are told to read it again.
  void menuChanged();

  struct State;

 private:
  StatusNotifier() = default;
  std::shared_ptr<State> state_;
};

}  // namespace platform::x11
