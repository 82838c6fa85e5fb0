// Tool tips on the simulated desktop: the pointer rests on a control, the rest delay passes on a
// manual clock, and the tip shows in a window of its own kind below the pointer; a press, a key,
// leaving or moving to another place hides it.
#include <gtest/gtest.h>

#include "platform/desktop/controls/button.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/tests/desktop_window_fixture.h"
#include "platform/desktop/tests/refusing_backend.h"
#include "platform/desktop/tool_tips.h"
#include "platform/exec/manual_executor.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

class ToolTipsTest : public kx_test::DesktopWindowFixture {
 protected:
  void SetUp() override {
    DesktopWindowFixture::SetUp();
    tipped_ = std::make_shared<Button>(Rect(10, 200, 120, 30), "Check Now");
    tipped_->setToolTip("Looks for a newer version now");
    tipped_->setAction([this] { ++pressed_; });
    window_->contentView()->addSubview(tipped_);
    other_ = std::make_shared<Button>(Rect(10, 100, 120, 30), "Other");
    other_->setToolTip("Something else");
    window_->contentView()->addSubview(other_);
  }
  void TearDown() override {
    ToolTips::shared().hide();
    ToolTips::shared().setRestDelay(ToolTips::kDefaultRestDelay);
    DesktopWindowFixture::TearDown();
  }
  int windowsShownTitled(const std::string& title) {
    int n = 0;
    for (const auto& a : desktop_->actionLog().actions())
      n += a.kind == DesktopAction::Kind::WindowShown && a.text == title;
    return n;
  }

  ManualExecutor executor_;
  std::shared_ptr<Button> tipped_, other_;
  int pressed_ = 0;
};

TEST_F(ToolTipsTest, ATipShowsOnceThePointerRestedBelowItAndAPressHidesIt) {
  const Point at = middleOf(*tipped_);
  moveTo(at);
  executor_.advance(ToolTips::kDefaultRestDelay - 1ms);
  EXPECT_EQ(ToolTips::shared().tipWindow(), nullptr);
  executor_.advance(1ms);
  Window* tip = ToolTips::shared().tipWindow();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->kind(), WindowKind::ToolTip);
  EXPECT_EQ(ToolTips::shared().shownTip(), "Looks for a newer version now");
  EXPECT_EQ(windowsShownTitled("Looks for a newer version now"), 1);
  // Beside the pointer, below it, and never under it; it takes neither keys nor the pointer.
  EXPECT_FALSE(tip->frame().contains(at));
  EXPECT_LT(tip->frame().maxY(), at.y);
  EXPECT_FALSE(tip->canBecomeKeyWindow());
  EXPECT_TRUE(tip->ignoresMouseEvents());
  // Drawn: its pale face with the text on it.
  const Image picture = tip->render();
  ASSERT_TRUE(picture.isValid());
  const Color face = picture.pixel(2, picture.pixelHeight() / 2);
  EXPECT_GT(face.red, 0.95);
  EXPECT_LT(face.blue, 0.9);
  // Moving within the control keeps it; a press hides it and still reaches the control.
  moveTo({at.x + 3, at.y});
  EXPECT_EQ(ToolTips::shared().tipWindow(), tip);
  press(at);
  release(at);
  EXPECT_EQ(ToolTips::shared().tipWindow(), nullptr);
  EXPECT_EQ(pressed_, 1);
  EXPECT_FALSE(desktop_->ownWindows().visibleWindows().empty());
  EXPECT_EQ(desktop_->ownWindows().visibleWindows().front(), window_.get());
}

TEST_F(ToolTipsTest, ThePointerMustRestAndEachWayOfLeavingHidesTheTip) {
  ToolTips::shared().setRestDelay(250ms);
  const Point at = middleOf(*tipped_);
  // Moving on before the delay passes starts the rest anew.
  moveTo(at);
  executor_.advance(200ms);
  moveTo(middleOf(*other_));
  executor_.advance(200ms);
  EXPECT_EQ(ToolTips::shared().tipWindow(), nullptr);
  executor_.advance(50ms);
  EXPECT_EQ(ToolTips::shared().shownTip(), "Something else");

  struct Case {
    const char* how;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"to a place without a tip",
       [&] {
         moveTo({middleOf(*tipped_).x + 200, middleOf(*tipped_).y});
       }},
      {"to another control's tip", [&] { moveTo(middleOf(*other_)); }},
      {"out of the window",
       [&] {
         MouseEvent e;
         window_->mouseExited(e);
       }},
      {"a key", [&] { desktop_->input().sendEvent(CGEvent::keyboard(vk::Tab, true)); }},
      {"the window went", [&] { window_->orderOut(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    window_->makeKeyAndOrderFront();
    moveTo(at);
    executor_.advance(250ms);
    ASSERT_EQ(ToolTips::shared().shownTip(), "Looks for a newer version now");
    c.leave();
    EXPECT_EQ(ToolTips::shared().tipWindow(), nullptr);
    EXPECT_NE(ToolTips::shared().shownTip(), "Looks for a newer version now");
  }
  // A view without a tip never shows one.
  tipped_->setToolTip("");
  moveTo(at);
  executor_.advance(1s);
  EXPECT_EQ(ToolTips::shared().tipWindow(), nullptr);
}

// The alert sound goes to the desktop's record, and to its backend for a real one.
TEST_F(ToolTipsTest, ABeepIsRecordedAndHandedToTheBackend) {
  struct Bell : kx_test::RefusingBackend {
    int rung = 0;
    void beep() override { ++rung; }
  };
  NSBeep();
  ASSERT_FALSE(desktop_->actionLog().actions().empty());
  EXPECT_EQ(desktop_->actionLog().actions().back().kind, DesktopAction::Kind::Beep);
  auto bell = std::make_shared<Bell>();
  desktop_->setBackend(bell);
  NSBeep();
  EXPECT_EQ(bell->rung, 1);
  desktop_->setBackend(nullptr);
}

}  // namespace
