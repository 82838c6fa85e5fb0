#pragma once
// The Dock's tiles and their badges.

#include <string>
#include <vector>

namespace platform {

struct DockItem {
  std::string title;
  std::string bundleIdentifier;  // the application the tile launches, when known
  std::string statusLabel;       // the badge; empty for none
};

class Dock {
 public:
  virtual const std::vector<DockItem>& dockItems() const = 0;
  virtual bool isDockItemRunning(const DockItem& item) const = 0;

 protected:
  ~Dock() = default;
};

}  // namespace platform
