#include "switcher/global_sizes.h"

#include <algorithm>
#include <cmath>

#include "switcher/extensions/screen_extension.h"
#include "switcher/setting_ranges.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::Rect;

double GlobalSizes::iconMargin() { return numberSettingInRange(setting_ranges::IconSpacing); }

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
  if ((s + m) * n + m > frame.size.width) return std::max(kMinimumIconSize, (frame.size.width - m * (n + 1)) / n);
  return s;
}

namespace {

// The size that lets `count` cells with margins fill `width` (may be below any minimum).
double sizeFilling(double width, double margin, int64_t count) {
  const double n = static_cast<double>(count);
  return (width - margin * (n + 1)) / n;
}

int64_t columnsFor(double width, double margin, double s, int64_t count) {
  const double fit = std::floor((width - margin) / (s + margin));
  return std::clamp<int64_t>(fit >= 1 ? static_cast<int64_t>(std::min(fit, 1e9)) : 1, 1, std::max<int64_t>(count, 1));
}

}  // namespace

PanelLayout GlobalSizes::layoutInArea(platform::Size area, int64_t count) {
  const double preferred = iconSizeDefault();
  const double m = iconMargin();
  PanelLayout layout;
  layout.columns = std::max<int64_t>(count, 0);
  layout.rows = 1;
  layout.margin = m;
  layout.iconSize = iconSizeForFrame(Rect(0, 0, area.width, area.height), count);
  if (count <= 1 || sizeFilling(area.width, m, count) >= kSmallestLegibleIconSize ||
      (preferred + m) * static_cast<double>(count) + m <= area.width)
    return layout;  // one legible row, as the panel has always been
  // Rows of cells of at least size s, as many to a row as fit; the margins shrink with the
  // cells once these are below the legible size.
  auto arrange = [&](double s, double margin) {
    PanelLayout l;
    l.margin = margin;
    l.columns = columnsFor(area.width, margin, s, count);
    l.rows = (count + l.columns - 1) / l.columns;
    l.iconSize = std::clamp(sizeFilling(area.width, margin, l.columns), kMinimumIconSize, preferred);
    return l;
  };
  auto fits = [&](const PanelLayout& l) { return static_cast<double>(l.rows) * rowHeight(l.iconSize) <= area.height; };
  layout = arrange(std::min(kSmallestLegibleIconSize, preferred), m);
  if (fits(layout)) return layout;
  // Too tall: the largest size whose rows fit the height (smaller cells, more of them per row).
  auto shrunk = [&](double s) {
    PanelLayout l = arrange(s, std::min(m, s / 4));
    l.iconSize = std::min(l.iconSize, s);
    return l;
  };
  double lo = kMinimumIconSize, hi = layout.iconSize;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    (fits(shrunk(mid)) ? lo : hi) = mid;
  }
  return shrunk(lo);
}

PanelLayout GlobalSizes::panelLayout(int64_t count) {
  const auto screen = getActualScreen();
  const Rect f = screen ? screen->frame : Rect();
  // The visible frame relative to the screen's lower-left corner, as the panel's frame is.
  Rect visible = screen ? screen->visibleFrame.offsetBy(-f.origin.x, -f.origin.y) : Rect();
  if (visible.isEmpty()) visible = Rect(0, 0, f.width(), f.height());
  const double y0 = iconOriginY();
  // As wide as the screen less its 100-point reserve, and never wider than the visible frame.
  const double width = std::min(f.size.width - 100, visible.width());
  PanelLayout layout;
  if (screen) {
    layout = layoutInArea({width, visible.height()}, count);
  } else {
    // No screen at all: one row computed from the zero rectangle.
    layout.columns = std::max<int64_t>(count, 0);
    layout.rows = 1;
    layout.margin = iconMargin();
    layout.iconSize = iconSizeForFrame(Rect(0, 0, width, 0), count);
  }
  const double m = layout.margin;
  const double s = layout.iconSize;
  const double n = static_cast<double>(std::max<int64_t>(layout.columns, 0));
  const double w = (m + s) * n + m;
  const double h = static_cast<double>(layout.rows) * (s + 2 * y0);
  // Centred on the screen and raised by 100 points, then moved (and, past all reason, cut) to
  // lie inside the visible frame.
  Rect r(50 + (f.size.width - 100 - w) / 2, 100 + (f.size.height - h) / 2, w, h);
  if (screen) {
    r.size.width = std::min(r.size.width, visible.width());
    r.size.height = std::min(r.size.height, visible.height());
    r.origin.x = std::clamp(r.origin.x, visible.minX(), visible.maxX() - r.size.width);
    r.origin.y = std::clamp(r.origin.y, visible.minY(), visible.maxY() - r.size.height);
  }
  layout.frame = r;
  return layout;
}

Rect GlobalSizes::calculateSwitcherFrame(int64_t count) { return panelLayout(count).frame; }

std::optional<platform::Screen> GlobalSizes::getActualScreen() {
  auto d = platform::Desktop::current();
  if (!d) return std::nullopt;
  switch (userDefaults().integerForKey(keys::ShowOnScreen)) {
    case 2:
      // No screen under the mouse: the main screen rather than a panel sized from nothing.
      if (auto s = ScreenPH::currentScreenForMouseLocation()) return s;
      return d->screenLayout().mainScreen();
    case 1:
      if (!d->screenLayout().screens().empty()) return d->screenLayout().screens().front();
      return d->screenLayout().mainScreen();
    default: return d->screenLayout().mainScreen();
  }
}
