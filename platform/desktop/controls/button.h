#pragma once
// The push button and the check box. A click (press and release inside), Space or Return while
// it has the keys presses it: a check box flips first, then either sends its action.

#include <string>

#include "platform/desktop/controls/control.h"

namespace platform {

class Button : public Control {
 public:
  Button(const Rect& frame, std::string title);
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  // Pressed as a click does.
  void performClick();
  bool isHighlighted() const { return highlighted_; }

  void mouseDown(const MouseEvent& e) override;
  void mouseUp(const MouseEvent& e) override;
  void mouseDragged(const MouseEvent& e) override;
  bool keyDown(const CGEvent& event) override;
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 protected:
  // What a press does to the control itself before the action (a check box flips).
  virtual void pressed() {}

 private:
  void setHighlighted(bool h);
  std::string title_;
  bool highlighted_ = false;
};

class CheckBox : public Button {
 public:
  using Button::Button;
  bool isOn() const { return on_; }
  // Shows the state; sends no action.
  void setOn(bool on);
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 protected:
  void pressed() override { setOn(!on_); }

 private:
  bool on_ = false;
};

}  // namespace platform
