#pragma once
// The program's item in the system's status area (a tray icon) and the menu it opens. The core
// describes the menu as entries and is asked for them afresh each time the menu opens; a backend
// shows the item the way the session's tray host understands and reports which entry the user
// chose. Where no backend is installed (the simulated desktop) no item is shown: the menu stays a
// model the core draws itself. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/image.h"

namespace platform {

// One entry of a status menu, as a tray host or a pop-up menu shows it.
struct StatusMenuEntry {
  int id = 0;  // unique within the menu, above 0; a separator has one too
  std::string title;
  bool separator = false;
  bool enabled = true;
  bool checkable = false;  // shows a check mark's place; `checked` says whether it is set
  bool checked = false;
  // The key equivalent as a person reads it ("⌃⇧H", "F5"): what a pop-up menu draws.
  std::string keyText;
  // The same as a tray host's list of key names: modifiers first ("Control", "Shift", "Alt",
  // "Super"), then the key ("h", "F5", "space"); empty for none.
  std::vector<std::string> keyNames;
  // Drawn left of the title at its size in points; none when invalid.
  Image image;
  std::vector<StatusMenuEntry> submenu;
};

// What the item asks of its owner.
struct StatusItemModel {
  std::string id;     // a short name of the program ("kestrix")
  std::string title;  // shown by hosts as the item's name and tool tip
  Image icon;
  // The menu as it is to be shown now (its check marks and key equivalents brought up to date).
  std::function<std::vector<StatusMenuEntry>()> menu;
  // The user chose the entry with this id; ids no entry has are never passed on.
  std::function<void(int id)> chosen;
};

// A shown status item; dropping it removes the item from the tray.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // The menu changed (an entry's state or title): hosts that keep a copy are told.
  virtual void menuChanged() {}
  // How the item is shown now, for the log and tests: "StatusNotifierItem", "XEmbed" or "none".
  virtual std::string hostKind() const = 0;
};

// Makes the status item of the current session; installed by the program for its desktop.
using StatusItemFactory = std::function<std::unique_ptr<StatusItem>(StatusItemModel)>;
void setStatusItemFactory(StatusItemFactory factory);
// The item through the installed factory; none when no factory is installed.
std::unique_ptr<StatusItem> makeStatusItem(StatusItemModel model);

// Finds an entry by id anywhere in the tree; nullptr when none has it.
const StatusMenuEntry* findStatusMenuEntry(const std::vector<StatusMenuEntry>& entries, int id);

}  // namespace platform
