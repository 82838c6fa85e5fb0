#pragma once
// The status-bar menu as the desktop's status item shows it: the shell's menu model turned into
// entries (numbered by their place in the menu, so the same menu numbers them the same way each
// time), and the item back from an entry's number.

#include <memory>
#include <vector>

#include "platform/desktop/status_item.h"
#include "shell/menu_model.h"

std::vector<platform::StatusMenuEntry> statusMenuEntries(const ShellMenu& menu);
// The item of the menu with this entry number; none when no item has it.
ShellMenuItemRef statusMenuItemWithId(const ShellMenu& menu, int id);
