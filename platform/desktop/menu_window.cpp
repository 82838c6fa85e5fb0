#include "platform/desktop/menu_window.h"

#include <algorithm>
#include <optional>

#include "platform/desktop/canvas.h"
#include "platform/desktop/desktop.h"

namespace platform {

PopUpMenuWindow::PopUpMenuWindow(const Rect& frame)
    : Window(frame, NSWindowStyleMaskBorderless, NSBackingStoreBuffered, false, std::nullopt) {
  setKind(WindowKind::Menu);
  setLevel(kCGPopUpMenuWindowLevel);
  setAcceptsMouseMovedEvents(true);
}

bool PopUpMenuWindow::containsPoint(Point p) const {
  return p.x >= 0 && p.y >= 0 && p.x < frame().width() && p.y < frame().height();
}

void PopUpMenuWindow::mouseDown(const MouseEvent& e) {
  // While it is open a real windowing system sends every press here, those outside it too.
  if (!containsPoint(e.locationInWindow))
    pressedOutside();
  else
    pressedInside(e);
}

bool PopUpMenuWindow::handleKeyEvent(const CGEvent& event) {
  if (event.type() != kCGEventKeyDown) return true;  // the keyboard is the menu's while open
  if (event.integerValueField(kCGKeyboardEventKeycode) == vk::Escape)
    escapePressed();
  else
    keyPressed(event);
  return true;
}

void PopUpMenuWindow::keyPressed(const CGEvent& event) {
  if (auto content = contentView()) content->keyDown(event);
}

namespace {
// The frame of the screen the point is on (the main screen's when it is on none); none without a
// desktop or a screen.
std::optional<Rect> screenFrameAt(Point at) {
  auto desktop = Desktop::current();
  if (!desktop) return std::nullopt;
  std::optional<Screen> on = desktop->screenLayout().mainScreen();
  for (const auto& s : desktop->screenLayout().screens())
    if (s.frame.contains(at)) on = s;
  if (!on) return std::nullopt;
  return on->frame;
}

// Whether a bar whose tray or panel said nothing runs upright.
bool barLooksUpright(const Rect& bar) {
  const bool taller = bar.height() > bar.width();
  const auto screen = screenFrameAt({bar.midX(), bar.midY()});
  if (!screen) return taller;
  // A tray that sizes itself by its icons may be square (one icon): where it lies says more than
  // its shape. A bar in a corner, or against no edge, is told by its shape.
  const Rect area = *screen;
  const bool side = bar.minX() <= area.minX() || bar.maxX() >= area.maxX();
  const bool end = bar.minY() <= area.minY() || bar.maxY() >= area.maxY();
  return side != end ? side : taller;
}
}  // namespace

Rect keptOnScreenAt(Point at, Rect wanted) {
  const auto screen = screenFrameAt(at);
  if (!screen) return wanted;
  const Rect area = *screen;
  wanted.origin.x = std::clamp(wanted.origin.x, area.minX(), std::max(area.minX(), area.maxX() - wanted.width()));
  wanted.origin.y = std::clamp(wanted.origin.y, area.minY(), std::max(area.minY(), area.maxY() - wanted.height()));
  return wanted;
}

Rect placedBeside(const Rect& anchor, Size size, const Rect& bar, std::optional<bool> barUpright) {
  // An upright bar at a side of the screen: beside the bar, level with the anchor, as a submenu
  // opens beside its parent.
  if (!bar.isEmpty() && barUpright.value_or(barLooksUpright(bar))) return placedNextTo(bar, anchor.maxY(), size);
  // A bar across the screen: the menu clears the whole bar, not the icon alone, which a tray may
  // keep smaller than the bar with a margin around it (a 22-pixel icon in a 24-pixel bar).
  Rect against = anchor;
  if (!bar.isEmpty() && bar.minY() <= anchor.minY() && anchor.maxY() <= bar.maxY())
    against = Rect(anchor.minX(), bar.minY(), anchor.width(), bar.height());
  const Point middle{against.midX(), against.midY()};
  Rect wanted(against.minX(), against.minY() - size.height, size.width, size.height);
  const auto screen = screenFrameAt(middle);
  if (!screen) return wanted;
  const Rect area = *screen;
  // Below when it fits there, else above when it fits there, else wherever more of it shows.
  if (wanted.minY() < area.minY()) {
    const double above = against.maxY();
    if (above + size.height <= area.maxY() || area.maxY() - above > against.minY() - area.minY())
      wanted.origin.y = above;
  }
  return keptOnScreenAt(middle, wanted);
}

Rect placedNextTo(const Rect& parent, double top, Size size) {
  Rect wanted(parent.maxX(), top - size.height, size.width, size.height);
  const auto screen = screenFrameAt({parent.midX(), parent.midY()});
  if (!screen) return wanted;
  const Rect area = *screen;
  // Right of the parent when it fits there, else left of it when it fits there, else on the side
  // with more room: moved sideways into the screen only then, when no side keeps the parent clear.
  const double roomRight = area.maxX() - parent.maxX(), roomLeft = parent.minX() - area.minX();
  if (size.width > roomRight && (size.width <= roomLeft || roomLeft > roomRight))
    wanted.origin.x = parent.minX() - size.width;
  wanted.origin.x = std::clamp(wanted.origin.x, area.minX(), std::max(area.minX(), area.maxX() - wanted.width()));
  wanted.origin.y = std::clamp(wanted.origin.y, area.minY(), std::max(area.minY(), area.maxY() - wanted.height()));
  return wanted;
}

namespace menu_look {

namespace {
const Color kFace{0.96, 0.96, 0.96, 1}, kEdge{0.7, 0.7, 0.7, 1}, kInk{0.1, 0.1, 0.1, 1}, kDisabledInk{0.6, 0.6, 0.6, 1},
    kHighlight{0.22, 0.45, 0.85, 1}, kRule{0.82, 0.82, 0.82, 1};
const Font& font() {
  static const Font f = Font::systemFont(13);
  return f;
}
}  // namespace

void drawBackground(Canvas& canvas, const Rect& b) {
  canvas.fillRoundedRect(b, 4, 4, kFace);
  canvas.strokeRoundedRect(b.insetBy(0.5, 0.5), 4, 4, kEdge, 1);
}

void drawRow(Canvas& canvas, const Rect& r, const MenuRowLook& look) {
  const bool lit = look.highlighted && look.enabled;
  if (lit) canvas.fillRect(Rect(r.minX() + 2, r.minY(), r.width() - 4, r.height()), kHighlight);
  const Color ink = lit ? Color::white() : look.enabled ? kInk : kDisabledInk;
  const double textTop = r.minY() + (r.height() - 18) / 2;
  if (look.checked) canvas.drawText("✓", Rect(r.minX() + 7, textTop, 14, 18), font(), ink, TextAlignment::Left, false);
  double titleLeft = kTitleLeft;
  if (look.image.isValid()) {
    const Size side = look.image.size();
    canvas.drawImage(look.image,
                     Rect(r.minX() + kTitleLeft, r.minY() + (r.height() - side.height) / 2, side.width, side.height),
                     look.enabled ? 1.0 : 0.5);
    titleLeft += side.width + kImageGap;
  }
  canvas.drawText(look.title, Rect(r.minX() + titleLeft, textTop, r.width() - titleLeft - 14, 18), font(), ink,
                  TextAlignment::Left, true);
  if (!look.trailing.empty())
    canvas.drawText(look.trailing, Rect(r.maxX() - 120, textTop, 106, 18), font(), ink, TextAlignment::Right, false);
}

void drawSeparator(Canvas& canvas, const Rect& r) {
  canvas.fillRect(Rect(r.minX() + 8, r.midY(), r.width() - 16, 1), kRule);
}

}  // namespace menu_look

}  // namespace platform
