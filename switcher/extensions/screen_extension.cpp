/*
 * Answers screen questions from the current desktop's screen layout, giving none, or an empty
 * list, when there is no desktop. Frames are turned into top-left coordinates against the height
 * of the screen whose origin is (0, 0). Next and previous screens walk the layout's list
 * cyclically. The frame-relative point helpers only shift a point by the frame's origin.
 */
#include "switcher/extensions/screen_extension.h"

#include <cmath>

using platform::Desktop;
using platform::Point;
using platform::Rect;
using platform::Screen;

namespace {
std::vector<Screen> allScreens() {
  auto d = Desktop::current();
  return d ? d->screenLayout().screens() : std::vector<Screen>{};
}

Rect toTopLeft(const Rect& r) {
  const auto origin = ScreenPH::originScreen();
  const double h = origin ? origin->frame.height() : 0;
  // Example: an origin screen 900 high and a rect at y 100 that is 200 high give a top-left y of
  // 900 - 200 - 100 = 600; with no origin screen the height counts as 0.
  return Rect(r.origin.x, h - r.size.height - r.origin.y, r.size.width, r.size.height);
}
}  // namespace

std::optional<Screen> ScreenPH::currentScreenForMouseLocation() {
  auto d = Desktop::current();
  if (!d) return std::nullopt;
  const Point mouse = d->screenLayout().mouseLocation();
  for (const auto& s : d->screenLayout().screens())
    if (s.frame.contains(mouse)) return s;
  return std::nullopt;
}

std::optional<Screen> ScreenPH::originScreen() {
  for (const auto& s : allScreens())
    if (s.frame.origin.x == 0 && s.frame.origin.y == 0) return s;
  return std::nullopt;
}

Rect ScreenPH::frameIncludingDockAndMenu(const Screen& screen) { return toTopLeft(screen.frame); }
Rect ScreenPH::frameWithoutDockOrMenu(const Screen& screen) { return toTopLeft(screen.visibleFrame); }

Screen ScreenPH::nextScreen(const Screen& screen) {
  const auto list = allScreens();
  // The last screen's next is the first; a screen not in the list gives the first one, or itself
  // when the list is empty.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == screen) return list[(i + 1) % list.size()];
  return list.empty() ? screen : list.front();
}

Screen ScreenPH::previousScreen(const Screen& screen) {
  const auto list = allScreens();
  // Adding the count before subtracting keeps the unsigned index from going below zero: i = 0 of 3
  // screens gives 2.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == screen) return list[(i + list.size() - 1) % list.size()];
  return list.empty() ? screen : list.back();
}

Point ScreenPH::convertPointToScreenCoordinates(const Screen& screen, Point p) {
  const float x = static_cast<float>(std::fabs(std::fabs(screen.frame.origin.x) - std::fabs(p.x)));
  const float y = static_cast<float>(p.y - screen.frame.origin.y);
  return Point{x, y};
}

Point ScreenPH::flipPoint(const Screen& screen, Point p) { return Point{p.x, screen.frame.size.height - p.y}; }

bool ScreenPH::rotateTo(const Screen& screen, int32_t) {
  auto d = Desktop::current();
  if (!d) return false;
  const auto displays = d->screenLayout().displaysWithRect(screen.frame, 50);
  // Only a screen matched by exactly one display is probed.
  if (displays.size() != 1) return false;
  // The probe carries only the set-transform option; the rotation itself has no channel.
  return d->screenLayout().requestDisplayProbe(displays[0], 0x400);
}

Point pointToFrameCoordinates(Point p, const std::optional<Rect>& frame) {
  const Rect f = frame.value_or(Rect());
  return Point{p.x - f.origin.x, p.y - f.origin.y};
}

Point pointFromFrameCoordinates(Point p, const std::optional<Rect>& frame) {
  const Rect f = frame.value_or(Rect());
  return Point{p.x + f.origin.x, p.y + f.origin.y};
}
