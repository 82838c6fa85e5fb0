#include "switcher/global_sizes.h"

#include <algorithm>

#include "switcher/extensions/screen_extension.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::Rect;

double GlobalSizes::iconMargin() { return userDefaults().doubleForKey(keys::IconSpacing); }

double GlobalSizes::iconSizeDefault() {
  static const double table[] = {60, 80, 100, 120, 140, 160, 180, 200};
  // Read as an unsigned 32-bit number, so negative values fall outside the table too.
  const auto index = static_cast<uint32_t>(userDefaults().integerForKey(keys::IconSize));
  return index < 8 ? table[index] : 100;
}

int64_t GlobalSizes::FONT_SIZE() { return static_cast<int64_t>(iconSizeDefault() / 10 + 3); }

double GlobalSizes::iconSizeForFrame(const Rect& frame, int64_t count) {
  const double s = iconSizeDefault();
  const double m = iconMargin();
  // No icons to fit: the preferred size (dividing by the count would not be defined).
  if (count <= 0) return s;
  const double n = static_cast<double>(count);
  if ((s + m) * n + m > frame.size.width)
    return std::max(kMinimumIconSize, (frame.size.width - m * (n + 1)) / n);
  return s;
}

Rect GlobalSizes::calculateSwitcherFrame(int64_t count) {
  const auto screen = getActualScreen();
  const Rect f = screen ? screen->frame : Rect();
  const double m = iconMargin();
  const double y0 = iconOriginY();
  Rect reduced = f;
  reduced.size.width -= 100;
  const double s = iconSizeForFrame(reduced, count);
  const double n = static_cast<double>(std::max<int64_t>(count, 0));
  const double w = (m + s) * n;
  return Rect(50 + (f.size.width - 100 - w - m) / 2, 100 + (f.size.height - s - 2 * y0) / 2, w + m, s + 2 * y0);
}

std::optional<platform::Screen> GlobalSizes::getActualScreen() {
  auto d = platform::Desktop::current();
  if (!d) return std::nullopt;
  switch (userDefaults().integerForKey(keys::ShowOnScreen)) {
    case 2:
      // No screen under the mouse: the main screen rather than a panel sized from nothing.
      if (auto s = ScreenPH::currentScreenForMouseLocation()) return s;
      return d->mainScreen();
    case 1:
      if (!d->screens().empty()) return d->screens().front();
      return d->mainScreen();
    default:
      return d->mainScreen();
  }
}
