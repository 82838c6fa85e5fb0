#pragma once
// A field for a number (a width, a spacing, a size) with a stepper beside it. Typing edits the
// text; Return, Tab or a click elsewhere takes it: the number, kept between the field's minimum
// and maximum, becomes the value and the action is sent. Text that is no number is dropped and
// the value stays. The stepper's arrows and the Up and Down keys step by the increment. Numbers
// show through the formatter (as people write them: "20", "2.5").

#include <functional>
#include <string>

#include "platform/desktop/controls/control.h"

namespace platform {

class NumberField : public Control {
 public:
  explicit NumberField(const Rect& frame);

  double doubleValue() const { return value_; }
  // Shows the value, kept in range; sends no action and drops any typing.
  void setDoubleValue(double value);
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  void setRange(double min, double max);
  double increment() const { return increment_; }
  void setIncrement(double step) { increment_ = step; }
  void setFormatter(std::function<std::string(double)> formatter);

  // The text shown: what is being typed, else the value formatted.
  std::string stringValue() const;
  bool isEditing() const { return editing_; }
  // Takes what was typed (see above); nothing when nothing was typed.
  void commitEditing();
  // The value moved by this many increments, kept in range; the action is sent.
  void stepBy(int steps);

  // The stepper's two arrows, in the field's own space: each as wide as a fingertip's worth of
  // pointer (kStepperWidth) and half the field's height.
  Rect stepUpFrame() const;
  Rect stepDownFrame() const;
  static constexpr double kStepperWidth = 22;

  void mouseDown(const MouseEvent& e) override;
  bool keyDown(const CGEvent& event) override;
  void becomeFirstResponder() override;
  void resignFirstResponder() override;
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 private:
  double clamp(double v) const;
  void take(double v);
  std::string format(double v) const;
  double value_ = 0, min_ = 0, max_ = 1e9, increment_ = 1;
  std::function<std::string(double)> formatter_;
  std::string text_;
  bool editing_ = false;
  bool replaceOnType_ = false;  // the whole text is selected: the next character replaces it
};

}  // namespace platform
