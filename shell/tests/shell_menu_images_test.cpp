// The status menu's entries carry the pictures their items name: the preferences and support
// items and the More Apps item at a menu's 16 points, the other applications' rows, "More ..." and
// the newsletter items at 26; an item without a picture has none.
#include "platform/desktop/status_item.h"
#include "shell/app_delegate.h"
#include "shell/status_menu_entries.h"
#include "shell/tests/shell_fixture.h"

namespace {

const platform::StatusMenuEntry* entryTitled(const std::vector<platform::StatusMenuEntry>& entries,
                                             const std::string& t) {
  for (const auto& e : entries) {
    if (e.title == t) return &e;
    if (const auto* found = entryTitled(e.submenu, t)) return found;
  }
  return nullptr;
}

class ShellMenuImagesTest : public ShellFixture {};

TEST_F(ShellMenuImagesTest, EntriesCarryTheirItemsPicturesAtTheirSizes) {
  AppDelegate d;
  d.setMoveOffer([] {});
  d.setupMenuItem();
  ASSERT_NE(d.statusMenu(), nullptr);
  const auto entries = statusMenuEntries(*d.statusMenu());
  const struct {
    const char* title;
    double side;  // 0: no picture
  } cases[] = {{"Preferences...", 16},     {"Contact Support", 16}, {"More Apps", 16},           {"Clip Shelf", 26},
               {"Quiet Hours (FREE)", 26}, {"More ...", 26},        {"Join Our Newsletter", 26}, {"Quit", 0},
               {"About Kestrix", 0},       {"TRY OTHER APPS", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto* e = entryTitled(entries, c.title);
    ASSERT_NE(e, nullptr);
    if (c.side == 0) {
      EXPECT_FALSE(e->image.isValid());
      continue;
    }
    ASSERT_TRUE(e->image.isValid());
    EXPECT_EQ(e->image.size().width, c.side);
    EXPECT_EQ(e->image.size().height, c.side);
    // Drawn for a scaled screen too, and not blank.
    EXPECT_EQ(e->image.pixelWidth(), int(2 * c.side));
    EXPECT_GT(e->image.pixel(6, e->image.pixelHeight() / 2).alpha, 0.9);
  }
  // Two applications' rows are told apart by their pictures.
  const auto* a = entryTitled(entries, "Clip Shelf");
  const auto* b = entryTitled(entries, "Window Grid");
  ASSERT_TRUE(a && b);
  const auto pa = a->image.pixel(6, 26), pb = b->image.pixel(6, 26);
  EXPECT_FALSE(pa.red == pb.red && pa.green == pb.green && pa.blue == pb.blue);
}

}  // namespace
