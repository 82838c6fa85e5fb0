#pragma once
// Pictures of a screen: what lies behind a panel, for its blurred backdrop, and whole screens for
// transcripts and tests.
//
// Callers use ScreenPictures; a backend that can read the real pixels offers them through
// ScreenSource, else the desktop draws its own model.

#include <optional>

#include "platform/desktop/screen_layout.h"
#include "platform/desktop/geometry.h"
#include "platform/desktop/image.h"

namespace platform {

class ScreenPictures {
 public:
  // The screen's pixels as they stand (wallpaper and the on-screen windows, back to front),
  // without this process's panels; width × height of the screen's frame.
  virtual Image renderScreen(const Screen& screen) const = 0;
  // Only the part of it under `part` (in the screen's own bottom-left points), as a picture of
  // that size; what lies beyond the screen stays clear.
  virtual Image renderScreenPart(const Screen& screen, const Rect& part) const = 0;
  // The screen with this process's visible windows on top.
  virtual Image renderScreenWithWindows(const Screen& screen) const = 0;

 protected:
  ~ScreenPictures() = default;
};

// A backend's real screen pixels (without this process's windows), when they can be read.
class ScreenSource {
 public:
  virtual std::optional<Image> screenPixels(const Screen& screen) = 0;

 protected:
  ~ScreenSource() = default;
};

}  // namespace platform
