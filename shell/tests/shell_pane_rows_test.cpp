// What the preferences panes show: numbers as people write them, and "Check Now" as a button.
#include "shell/preferences/panes.h"
#include "shell/tests/shell_fixture.h"
#include "switcher/settings_keys.h"

TEST(PaneNumberText, NumbersReadAsWritten) {
  const std::pair<double, const char*> cases[] = {{20, "20"},    {2.5, "2.5"}, {0, "0"},        {0.35f, "0.35"},
                                                  {0.1f, "0.1"}, {100, "100"}, {-1.25, "-1.25"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(paneNumberText(value), text) << value;
}

class PaneRows : public ShellFixture {};

TEST_F(PaneRows, AppearanceShowsItsNumbersPlainlyAndUpdatesHasACheckNowButton) {
  userDefaults().setFloat(20, keys::IconSpacing);
  userDefaults().setFloat(2.5, keys::WindowBorderWidth);
  AppearancePrefsViewController appearance;
  const auto rows = appearance.rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].value, "20");
  EXPECT_EQ(rows[1].value, "2.5");

  UpdatePrefsViewController updates([] {});
  const auto last = updates.rows().back();
  EXPECT_EQ(last.label, "Check Now");
  EXPECT_TRUE(last.button);
}
