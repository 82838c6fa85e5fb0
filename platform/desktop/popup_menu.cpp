/*
 * Shows a cascading pop-up menu as a stack of MenuWindow levels, one per open submenu, owned by a
 * PopupMenu that open or openBeside creates. Each level points into entries_ or into a parent
 * entry's submenu vector, so those vectors must stay unchanged while the menu is open. The windows
 * report pointer moves, clicks and keys back through a weak pointer to the PopupMenu. It lights
 * rows, opens a level beside its parent, closes deeper levels, or closes everything and then calls
 * chosen. Closed windows are ordered out at once but released later on the main queue, because the
 * event closing them is still being handled by one of them.
 */
#include "platform/desktop/popup_menu.h"

#include <algorithm>

#include "platform/desktop/canvas.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/key_text.h"
#include "platform/desktop/menu_window.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"
#include "platform/exec/executor.h"

namespace platform {

namespace {
const Font kFont = Font::systemFont(13);

// Separators have their own height; other rows are at least kRowHeight, grown to an image's height
// plus 4, so a 32-point icon gives max(kRowHeight, 36).
double entryHeight(const StatusMenuEntry& e) {
  if (e.separator) return PopupMenu::kSeparatorHeight;
  // A tall image (an application's icon) makes its row taller, with a little room around it.
  return e.image.isValid() ? std::max(PopupMenu::kRowHeight, e.image.size().height + 4) : PopupMenu::kRowHeight;
}
// Only enabled rows that are not separators can be chosen or reached by the arrow keys.
bool selectable(const StatusMenuEntry& e) { return !e.separator && e.enabled; }

// Sums the widest title (with its image and gap) and the widest trailing text, which is the shown
// key text or the submenu arrow: titles of 80 and keys of 40 give 24+80+28+40+14 = 186, unless
// kMinWidth is larger.
double menuWidth(const std::vector<StatusMenuEntry>& entries) {
  // The one-pixel canvas is used only to measure text.
  Canvas measure(1, 1);
  double titles = 0, keys = 0;
  for (const auto& e : entries) {
    if (e.separator) continue;
    const double image = e.image.isValid() ? e.image.size().width + menu_look::kImageGap : 0;
    titles = std::max(titles, image + measure.measureText(e.title, kFont).width);
    keys = std::max(keys, measure.measureText(e.submenu.empty() ? shownKeyText(e.keyText) : "▸", kFont).width);
  }
  // The check mark's column, the titles, a gap, the key equivalents, the right margin.
  return std::max(PopupMenu::kMinWidth, 24 + titles + 28 + keys + 14);
}
}  // namespace

// One level of an open menu: its window and the row under the pointer or the keys.
class MenuWindow : public PopUpMenuWindow {
 public:
  // level is this window's index in the menu's levels_; entries is not owned.
  MenuWindow(std::weak_ptr<PopupMenu> menu, size_t level, const std::vector<StatusMenuEntry>* entries,
             const Rect& frame)
      : PopUpMenuWindow(frame), menu_(std::move(menu)), level_(level), entries_(entries) {
    setTitle("Kestrix menu");
    setContentView(std::make_shared<MenuView>(*this));
  }

  const std::vector<StatusMenuEntry>& entries() const { return *entries_; }
  int highlighted() const { return highlighted_; }
  // Repaints only when the lit row changes; -1 means no row is lit.
  void setHighlighted(int row) {
    if (row == highlighted_) return;
    highlighted_ = row;
    contentView()->setNeedsDisplay(true);
  }
  // The row's rectangle in the window's base space (y up).
  Rect rowRect(int row) const {
    // Rows stack downwards from kPadding below the top, each placed below the summed heights of
    // the rows above it; row must be in range.
    double top = frame().height() - PopupMenu::kPadding;
    for (int i = 0; i < row; ++i) top -= entryHeight((*entries_)[size_t(i)]);
    const double h = entryHeight((*entries_)[size_t(row)]);
    return Rect(0, top - h, frame().width(), h);
  }
  // Gives -1 outside the window and in the padding above or below the rows.
  int rowAt(Point p) const {
    if (!containsPoint(p)) return -1;
    for (int i = 0; i < int(entries_->size()); ++i) {
      const Rect r = rowRect(i);
      if (p.y >= r.minY() && p.y < r.maxY()) return i;
    }
    return -1;
  }
  void mouseMoved(const MouseEvent& e) override {
    const auto menu = menu_.lock();
    if (!menu) return;
    const int row = rowAt(e.locationInWindow);
    // Moves within the already lit row do nothing, so an open submenu is not reopened.
    if (row < 0 || row == highlighted_) return;
    menu->highlight(level_, row);
    // An enabled submenu row opens its submenu as soon as it is pointed at, after highlight has
    // closed the levels of any other row.
    if (!(*entries_)[size_t(row)].submenu.empty() && (*entries_)[size_t(row)].enabled) menu->openSubmenuOf(level_);
  }
  void mouseDragged(const MouseEvent& e) override { mouseMoved(e); }
  // The pointer is grabbed: a press anywhere but on an open menu comes here, outside.
  void pressedOutside() override {
    if (const auto menu = menu_.lock()) menu->clickedOutside();
  }
  // A press inside only lights the row; choosing waits for mouseUp.
  void pressedInside(const MouseEvent& e) override { mouseMoved(e); }
  // A release on a selectable row chooses it or opens its submenu; releases on separators,
  // disabled rows or padding leave the menu open.
  void mouseUp(const MouseEvent& e) override {
    const auto menu = menu_.lock();
    if (!menu) return;
    const int row = rowAt(e.locationInWindow);
    if (row < 0) return;
    const auto& entry = (*entries_)[size_t(row)];
    if (!selectable(entry)) return;
    menu->highlight(level_, row);
    if (!entry.submenu.empty())
      menu->openSubmenuOf(level_);
    else
      menu->choose(entry.id);
  }
  void mouseExited(const MouseEvent&) override {
    const auto menu = menu_.lock();
    // A row whose submenu is open stays lit as the pointer moves into the submenu.
    if (menu && menu->levels_.size() == level_ + 1) setHighlighted(-1);
  }
  // Escape closes the deepest open level only: the menu's own keys decide.
  void escapePressed() override { keyPressed(CGEvent::keyboard(vk::Escape, true)); }
  // handleKey acts on the deepest level, whichever level's window received the key.
  void keyPressed(const CGEvent& event) override {
    if (const auto menu = menu_.lock()) menu->handleKey(int(event.integerValueField(kCGKeyboardEventKeycode)));
  }

 private:
  class MenuView : public View {
   public:
    explicit MenuView(MenuWindow& window)
        : View(Rect(0, 0, window.frame().width(), window.frame().height())), w_(window) {}
    // Draws each row with the shared menu look; the check mark shows only on checkable rows, and a
    // submenu row shows an arrow instead of its key text.
    void drawRect(Canvas& canvas, const Rect&) override {
      menu_look::drawBackground(canvas, bounds());
      for (int i = 0; i < int(w_.entries().size()); ++i) {
        const auto& e = w_.entries()[size_t(i)];
        const Rect r = w_.rowRect(i);
        if (e.separator) {
          menu_look::drawSeparator(canvas, r);
          continue;
        }
        MenuRowLook look;
        look.title = e.title;
        look.checked = e.checkable && e.checked;
        look.highlighted = i == w_.highlighted();
        look.enabled = e.enabled;
        look.trailing = e.submenu.empty() ? shownKeyText(e.keyText) : "▸";
        look.image = e.image;
        menu_look::drawRow(canvas, r, look);
      }
    }

   private:
    MenuWindow& w_;
  };

  // Weak, so a window whose release is deferred past its menu's end ignores events.
  std::weak_ptr<PopupMenu> menu_;
  size_t level_;
  // Points into PopupMenu::entries_ or into a parent entry's submenu.
  const std::vector<StatusMenuEntry>* entries_;
  int highlighted_ = -1;
};

// The caller keeps the menu alive by holding the returned pointer; its windows hold it only
// weakly.
std::shared_ptr<PopupMenu> PopupMenu::open(std::vector<StatusMenuEntry> entries, Point topLeft, Chosen chosen,
                                           std::function<void()> closed) {
  std::shared_ptr<PopupMenu> menu(new PopupMenu());
  menu->entries_ = std::move(entries);
  menu->chosen_ = std::move(chosen);
  menu->closed_ = std::move(closed);
  // Opened only once the menu is owned by a shared_ptr, since MenuWindow stores weak_from_this().
  menu->openLevel(&menu->entries_, topLeft);
  return menu;
}

// Orders out any levels still open, without calling closed.
PopupMenu::~PopupMenu() {
  for (auto& level : levels_) level->orderOut();
}

std::shared_ptr<PopupMenu> PopupMenu::openBeside(std::vector<StatusMenuEntry> entries, const Rect& anchor,
                                                 Chosen chosen, std::function<void()> closed, const Rect& bar,
                                                 std::optional<bool> barUpright) {
  std::shared_ptr<PopupMenu> menu(new PopupMenu());
  menu->entries_ = std::move(entries);
  menu->chosen_ = std::move(chosen);
  menu->closed_ = std::move(closed);
  // The first level is sized before it is placed, so placedBeside can choose below, above or
  // beside the bar.
  menu->openLevelAt(&menu->entries_, placedBeside(anchor, levelSize(menu->entries_), bar, barUpright));
  return menu;
}

// Adds the padding above and below to the height of every row.
Size PopupMenu::levelSize(const std::vector<StatusMenuEntry>& entries) {
  double height = 2 * kPadding;
  for (const auto& e : entries) height += entryHeight(e);
  return {menuWidth(entries), height};
}

void PopupMenu::openLevel(const std::vector<StatusMenuEntry>* entries, Point topLeft) {
  const Size size = levelSize(*entries);
  // Kept on the screen the point is on: moved left and up as far as it reaches past the edges.
  openLevelAt(entries, keptOnScreenAt(topLeft, Rect(topLeft.x, topLeft.y - size.height, size.width, size.height)));
}

// Making the new level key gives it the pointer and keyboard in place of its parent.
void PopupMenu::openLevelAt(const std::vector<StatusMenuEntry>* entries, const Rect& frame) {
  auto window = std::make_shared<MenuWindow>(weak_from_this(), levels_.size(), entries, frame);
  levels_.push_back(window);
  window->makeKeyAndOrderFront();
}

std::vector<Window*> PopupMenu::windows() const {
  std::vector<Window*> all;
  for (const auto& level : levels_) all.push_back(level.get());
  return all;
}

// Gives the id of the row lit in the deepest level, or 0 when nothing is lit or no level is open.
int PopupMenu::highlighted() const {
  if (levels_.empty()) return 0;
  const auto& deepest = *levels_.back();
  const int row = deepest.highlighted();
  return row < 0 ? 0 : deepest.entries()[size_t(row)].id;
}

void PopupMenu::closeLevelsBelow(size_t level) {
  // Windows that go are released later: the event that closes them is still being handled by one.
  std::vector<std::shared_ptr<MenuWindow>> going(levels_.begin() + std::ptrdiff_t(std::min(level + 1, levels_.size())),
                                                 levels_.end());
  // The start is clamped to the size, so nothing closes when level is the deepest or past it.
  if (going.empty()) return;
  levels_.resize(levels_.size() - going.size());
  for (auto it = going.rbegin(); it != going.rend(); ++it) (*it)->orderOut();
  // The lambda holds the last references to the windows until the main queue runs it.
  Executor::shared().mainQueue()->async([going = std::move(going)] {});
  // The level left open takes the pointer and keys back.
  if (!levels_.empty()) levels_.back()->makeKeyAndOrderFront();
}

void PopupMenu::close() {
  if (levels_.empty()) return;
  // self keeps the menu alive through closed(), which may drop the caller's last reference.
  auto self = shared_from_this();
  std::vector<std::shared_ptr<MenuWindow>> going = std::move(levels_);
  levels_.clear();
  for (auto it = going.rbegin(); it != going.rend(); ++it) (*it)->orderOut();
  Executor::shared().mainQueue()->async([going = std::move(going)] {});
  // closed_ is exchanged for null, so it runs at most once even when close is called again.
  if (auto closed = std::exchange(closed_, nullptr)) closed();
}

void PopupMenu::choose(int id) {
  auto self = shared_from_this();
  // chosen_ is taken before close, so closed runs first and chosen then gets the id; a second
  // choose finds nothing to call.
  auto chosen = std::exchange(chosen_, nullptr);
  close();
  if (chosen) chosen(id);
}

void PopupMenu::clickedOutside() { close(); }

void PopupMenu::highlight(size_t level, int row) {
  if (level >= levels_.size()) return;
  // Pointing at another row of a menu closes the submenus below it.
  if (levels_[level]->highlighted() != row) closeLevelsBelow(level);
  if (level < levels_.size()) levels_[level]->setHighlighted(row);
}

void PopupMenu::openSubmenuOf(size_t level) {
  // Works only from the deepest level: when a level below is already open, nothing happens.
  if (level >= levels_.size() || level + 1 < levels_.size()) return;
  auto& window = *levels_[level];
  const int row = window.highlighted();
  if (row < 0) return;
  const auto& entry = window.entries()[size_t(row)];
  if (entry.submenu.empty() || !entry.enabled) return;
  const Rect r = window.rowRect(row);
  // The submenu's top is the lit row's top in global coordinates plus kPadding, so its first row
  // lines up with that row.
  openLevelAt(&entry.submenu,
              placedNextTo(window.frame(), window.frame().minY() + r.maxY() + kPadding, levelSize(entry.submenu)));
}

// Returns false for keys it does not handle, so the caller may pass them on.
bool PopupMenu::handleKey(int keyCode) {
  if (levels_.empty()) return false;
  // Choosing or Escape may close the menu and drop its owner's last reference.
  auto self = shared_from_this();
  const size_t level = levels_.size() - 1;
  auto& window = *levels_[level];
  const auto& entries = window.entries();
  const int count = int(entries.size());
  // Moves to the next selectable row, wrapping: with 4 rows, Down from row 3 gives (3+1+4)%4 = 0;
  // with none lit it starts at the first or last row, and with none selectable the highlight stays
  // after count tries.
  auto step = [&](int direction) {
    int row = window.highlighted();
    for (int tries = 0; tries < count; ++tries) {
      row = row < 0 ? (direction > 0 ? 0 : count - 1) : (row + direction + count) % count;
      if (selectable(entries[size_t(row)])) {
        window.setHighlighted(row);
        return;
      }
    }
  };
  const int lit = window.highlighted();
  const StatusMenuEntry* entry = lit >= 0 ? &entries[size_t(lit)] : nullptr;
  switch (keyCode) {
    case vk::DownArrow: step(1); return true;
    case vk::UpArrow: step(-1); return true;
    case vk::RightArrow:
      if (entry && !entry->submenu.empty()) {
        openSubmenuOf(level);
        // Entering a submenu lights its first selectable row by sending Down to the new deepest
        // level.
        if (levels_.size() > level + 1) handleKey(vk::DownArrow);
      }
      return true;
    case vk::LeftArrow:
      // Closes only the deepest level; at the top level Left does nothing.
      if (level > 0) closeLevelsBelow(level - 1);
      return true;
    case vk::Escape:
      if (level > 0)
        closeLevelsBelow(level - 1);
      else
        close();
      return true;
    case vk::Return:
    case vk::Space:
      if (!entry || !selectable(*entry)) return true;
      // On a submenu row, Return and Space act as the Right arrow.
      if (!entry->submenu.empty()) return handleKey(vk::RightArrow);
      choose(entry->id);
      return true;
    default: return false;
  }
}

}  // namespace platform
