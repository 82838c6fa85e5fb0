/*
 * Holds the single installed status-item factory, which makeStatusItem calls, and searches a menu
 * tree for an entry by id.
 */
#include "platform/desktop/status_item.h"

namespace platform {

namespace {
StatusItemFactory& factorySlot() {
  static StatusItemFactory factory;
  return factory;
}
}  // namespace

void setStatusItemFactory(StatusItemFactory factory) { factorySlot() = std::move(factory); }

std::unique_ptr<StatusItem> makeStatusItem(StatusItemModel model) {
  // An empty factory makes no item, so callers get nullptr.
  if (!factorySlot()) return nullptr;
  return factorySlot()(std::move(model));
}

const StatusMenuEntry* findStatusMenuEntry(const std::vector<StatusMenuEntry>& entries, int id) {
  for (const auto& entry : entries) {
    if (entry.id == id) return &entry;
    // Depth first: an entry is tested before its submenu and before the entries after it.
    if (const auto* found = findStatusMenuEntry(entry.submenu, id)) return found;
  }
  return nullptr;
}

}  // namespace platform
