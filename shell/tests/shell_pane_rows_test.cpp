// What the preferences panes show: numbers as people write them, and "Check Now" as a button.
#include "platform/desktop/canvas.h"
#include "platform/desktop/controls/button.h"
#include "shell/preferences/panes.h"
#include "shell/tests/shell_fixture.h"
#include "switcher/settings_keys.h"

// The cases are doubles, so 0.35f and 0.1f arrive as the float's nearest double (0.35f becomes
// about 0.3499999940), yet must still read "0.35" and "0.1": the text is rounded to what a person
// would write, not the full binary expansion.
TEST(PaneNumberText, NumbersReadAsWritten) {
  const std::pair<double, const char*> cases[] = {{20, "20"},    {2.5, "2.5"}, {0, "0"},        {0.35f, "0.35"},
                                                  {0.1f, "0.1"}, {100, "100"}, {-1.25, "-1.25"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(paneNumberText(value), text) << value;
}

class PaneRows : public ShellFixture {};

// Both settings are written before the controller is built, so whether it reads the store at
// construction or in rows(), it sees 20 and 2.5. The expectations also fix their order: icon
// spacing is the first row and the window border width the second.
TEST_F(PaneRows, AppearanceShowsItsNumbersPlainlyAndUpdatesHasACheckNowButton) {
  userDefaults().setFloat(20, keys::IconSpacing);
  userDefaults().setFloat(2.5, keys::WindowBorderWidth);
  AppearancePrefsViewController appearance(&desktop_->workspace(), &desktop_->windowServer(),
                                           &desktop_->screenLayout());
  const auto rows = appearance.rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].value, "20");
  EXPECT_EQ(rows[1].value, "2.5");

  UpdatePrefsViewController updates([] {});
  // Only the final row is checked: it must carry the label "Check Now" and have its button flag
  // set, rather than showing a value.
  const auto last = updates.rows().back();
  EXPECT_EQ(last.label, "Check Now");
  EXPECT_TRUE(last.button);
}

// What a person sees of each pane: every control and label inside the pane, none on another, and
// each title or label wholly readable in its frame (measured with the font it is drawn in).
TEST_F(PaneRows, EveryPanesControlsLieInsideItApartAndTheirTextsFit) {
  GeneralPrefsViewController general;
  AppearancePrefsViewController appearance(&desktop_->workspace(), &desktop_->windowServer(),
                                           &desktop_->screenLayout());
  ShortcutsViewController shortcuts([] {});
  UpdatePrefsViewController updates([] {});
  // A 1 × 1 canvas used only for measuring text, never for drawing the panes.
  platform::Canvas measure(1, 1);
  const std::pair<const char*, PreferencesPane*> panes[] = {
      {"General", &general}, {"Appearance", &appearance}, {"Shortcuts", &shortcuts}, {"Updates", &updates}};
  for (const auto& [name, pane] : panes) {
    const auto root = pane->view();
    ASSERT_NE(root, nullptr) << name;
    const platform::Rect bounds = root->bounds();
    const auto& views = root->subviews();
    for (size_t i = 0; i < views.size(); ++i) {
      const platform::Rect f = views[i]->frame();
      std::string what = std::string(name) + " view " + std::to_string(i);
      // Views that are neither a check box, a button nor a text field keep a text width of 0, so
      // for them only the bounds and overlap checks below can fail.
      double textWidth = 0, room = f.width();
      // CheckBox is tried before Button, so a view that matches both gets the check box's 22-point
      // allowance and not the button's 12.
      if (auto* box = dynamic_cast<platform::CheckBox*>(views[i].get())) {
        what += " \"" + box->title() + "\"";
        textWidth = measure.measureText(box->title(), platform::control_style::font()).width;
        room = f.width() - 22;  // the box and the gap before its title
      } else if (auto* button = dynamic_cast<platform::Button*>(views[i].get())) {
        what += " \"" + button->title() + "\"";
        textWidth = measure.measureText(button->title(), platform::control_style::font()).width;
        // A button gives its title its width less 12 points of margin, so an 88-point title fits a
        // 100-point button exactly.
        room = f.width() - 12;
      } else if (auto* label = dynamic_cast<platform::TextField*>(views[i].get())) {
        what += " \"" + label->stringValue() + "\"";
        // A label is measured in its own font and may use its whole frame width.
        textWidth = measure.measureText(label->stringValue(), label->font()).width;
      }
      EXPECT_TRUE(f.minX() >= bounds.minX() && f.maxX() <= bounds.maxX() && f.minY() >= bounds.minY() &&
                  f.maxY() <= bounds.maxY())
          << what << " reaches out of the pane";
      EXPECT_LE(textWidth, room) << what << " is cut off";
      // Each pair is compared once (j runs above i), so a pane of n views makes n(n−1)/2 overlap
      // checks.
      for (size_t j = i + 1; j < views.size(); ++j)
        EXPECT_FALSE(f.intersects(views[j]->frame())) << what << " lies on view " << j;
    }
  }
}
