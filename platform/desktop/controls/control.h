#pragma once
// Controls: views a person clicks and types into, which tell their owner through an action (a
// function the owner sets). A control takes the keys when enabled, so Tab reaches it, and draws
// a focus ring while it has them. Every control draws through the one Canvas.

#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop/menu_window.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"

namespace platform {

class Control : public View {
 public:
  using View::View;
  using Action = std::function<void()>;

  void setAction(Action action) { action_ = std::move(action); }
  // Runs the action, as the control's own use (a click, a key) does.
  void sendAction();

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  // A name the owner gives the control, for finding it again (findControl).
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  // The text shown while the pointer rests on the control.
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string tip) { toolTip_ = std::move(tip); }
  std::string toolTipAt(Point) const override { return toolTip_; }

  bool acceptsFirstResponder() const override { return enabled_ && !isHidden(); }
  void becomeFirstResponder() override { setNeedsDisplay(true); }
  void resignFirstResponder() override { setNeedsDisplay(true); }
  // True while this control has its window's keys.
  bool hasFocus() const;

  // A rectangle of this view's space in global bottom-left coordinates (the window's screen
  // space); the rectangle itself when the view is in no window.
  Rect convertRectToScreen(const Rect& r) const;

 protected:
  // The ring around a control that has the keys.
  void drawFocusRing(Canvas& canvas, const Rect& r, double radius) const;
  Color inkColor() const;

 private:
  Action action_;
  bool enabled_ = true;
  std::string identifier_, toolTip_;
};

// The control with this identifier under the view (depth first, the view included); none.
Control* findControl(View& root, std::string_view identifier);

// Colours and fonts the controls share.
namespace control_style {
inline const Font& font() {
  static const Font f = Font::systemFont(13);
  return f;
}
inline constexpr Color kInk{0.1, 0.1, 0.1, 1};
inline constexpr Color kDisabledInk{0.6, 0.6, 0.6, 1};
inline constexpr Color kFace{0.99, 0.99, 0.99, 1};
inline constexpr Color kPressedFace{0.82, 0.84, 0.88, 1};
inline constexpr Color kEdge{0.68, 0.68, 0.7, 1};
inline constexpr Color kAccent{0.2, 0.45, 0.9, 1};
inline constexpr Color kFocus{0.35, 0.6, 1.0, 0.75};
}  // namespace control_style

// The menu window that pops up from a control (a pop-up button's menu, a colour chooser): a press
// outside it or Escape closes it, other keys go to its content view.
class ControlPopUpWindow : public PopUpMenuWindow {
 public:
  using PopUpMenuWindow::PopUpMenuWindow;
  // Runs once each time the window closes.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  void close();

 protected:
  void pressedOutside() override { close(); }

 private:
  std::function<void()> onClose_;
};

// Where a window popping up from `anchor` (global coordinates) goes so that it lies on the
// anchor's screen: the wanted frame, moved back inside the screen's usable area.
Rect popUpFrameOnScreen(const Window* owner, Rect wanted);

}  // namespace platform
