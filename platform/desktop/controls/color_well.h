#pragma once
// The colour well and its small chooser. The well shows its colour; clicked (or Space or Return
// while it has the keys) it opens the chooser below itself: a grid of colours and a row of
// opacities. A click on a colour (or the arrows, then Space) gives the well that colour at the
// well's opacity, a click on an opacity keeps the colour and changes the opacity; each sends the
// well's action at once, so what is bound to it follows live. Return, Escape or a press outside
// closes the chooser.

#include <memory>
#include <vector>

#include "platform/desktop/controls/control.h"

namespace platform {

class ColorWell : public Control {
 public:
  explicit ColorWell(const Rect& frame);
  ~ColorWell() override;

  Color color() const { return color_; }
  // Shows the colour; sends no action.
  void setColor(const Color& color);

  void openChooser();
  void closeChooser();
  bool isChooserOpen() const;
  Window* chooserWindow() const;
  // Takes a colour as the chooser does: the well's colour, then the action.
  void pickColor(const Color& color);

  // The chooser's choices: its colours (rows of kChooserColumns) and opacities.
  static const std::vector<Color>& chooserColors();
  static const std::vector<double>& chooserOpacities();
  static constexpr int kChooserColumns = 8;
  // Where the open chooser shows a colour or an opacity, in global bottom-left coordinates;
  // null when closed or out of range.
  Rect chooserColorFrameOnScreen(int index) const;
  Rect chooserOpacityFrameOnScreen(int index) const;

  void mouseDown(const MouseEvent& e) override;
  bool keyDown(const CGEvent& event) override;
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 private:
  class ChooserView;
  Color color_ = Color::white();
  std::unique_ptr<ControlPopUpWindow> chooser_;
};

}  // namespace platform
