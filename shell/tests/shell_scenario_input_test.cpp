// A scenario drives this process's own windows as a person would: a click at a point reaches the
// view there and makes it take the keys, which the scenario then types.
#include <sstream>

#include "platform/desktop/view.h"
#include "platform/desktop/window.h"
#include "shell/scenario.h"
#include "shell/scenario_player.h"
#include "shell/tests/shell_fixture.h"

namespace {

class KeyField : public platform::View {
 public:
  using View::View;
  bool acceptsFirstResponder() const override { return true; }
  void mouseDown(const platform::MouseEvent&) override { heard += "down "; }
  void mouseUp(const platform::MouseEvent&) override { heard += "up "; }
  bool keyDown(const platform::CGEvent& e) override {
    heard += "key" + std::to_string(e.integerValueField(platform::kCGKeyboardEventKeycode)) + " ";
    return true;
  }
  std::string heard;
};

class ScenarioInput : public ShellFixture {};

TEST_F(ScenarioInput, ClickAtAPointOfAWindowThenKeysReachTheViewThere) {
  // The window's bottom-left corner at (100, 100) of the 800 × 600 screen; the field from (20, 20)
  // to (120, 50) inside it: its middle is global top-left (170, 465).
  platform::Window window(platform::Rect(100, 100, 300, 200), 0, platform::NSBackingStoreBuffered, false, std::nullopt);
  window.setKind(platform::WindowKind::Ordinary);
  auto field = std::make_shared<KeyField>(platform::Rect(20, 20, 100, 30));
  window.contentView()->addSubview(field);
  window.makeKeyAndOrderFront();
  auto loaded = loadScenarioJSON(R"({"steps": [{"clickAt": [170, 465]}, {"key": "B"}, {"clickAt": [700, 20]}]})", "t");
  ASSERT_TRUE(loaded) << loaded.errorMessage();
  std::ostringstream transcript;
  ScenarioPlayer player(desktop_, *loaded, transcript);
  player.playSynchronously();
  // The click outside the window reaches nobody.
  EXPECT_EQ(field->heard, "down up key" + std::to_string(platform::vk::B) + " ");
  EXPECT_NE(transcript.str().find("click at (170, 465)"), std::string::npos) << transcript.str();
  window.orderOut();
}

}  // namespace
