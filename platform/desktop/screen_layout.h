#pragma once
// The screens and the pointer: where this process may put its panels.
//
// Screen frames and the mouse location are in global bottom-left coordinates (y up, origin at the
// bottom left of the origin screen). A backend keeps them in step with the real session; there is
// nothing for it to carry out here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/geometry.h"

namespace platform {

struct Screen {
  uint32_t displayID = 0;
  Rect frame;         // global bottom-left coordinates
  Rect visibleFrame;  // the frame less the menu bar and the Dock
  friend bool operator==(const Screen&, const Screen&) = default;
};

class ScreenLayout {
 public:
  virtual const std::vector<Screen>& screens() const = 0;
  virtual std::optional<Screen> mainScreen() const = 0;
  virtual Point mouseLocation() const = 0;
  // The displays a rectangle (bottom-left coordinates) touches, at most maxDisplays of them.
  virtual std::vector<uint32_t> displaysWithRect(const Rect& bottomLeftRect, size_t maxDisplays) const = 0;
  // Asks a display to describe itself (recorded); false for an unknown display.
  virtual bool requestDisplayProbe(uint32_t displayID, uint32_t options) = 0;

 protected:
  ~ScreenLayout() = default;
};

}  // namespace platform
