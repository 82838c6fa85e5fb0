/*
 * Implements the colour well and the pop-up chooser it opens. The well owns the chooser window;
 * the chooser's view holds a reference back to the well, and each pick calls the well's pickColor,
 * which sets the colour, redraws both and sends the action. The palette and opacities are built
 * once as function statics and laid out by index: colours fill rows of kChooserColumns from the
 * top, and the opacities share one row along the bottom. The same frame functions serve hit
 * testing, drawing and the screen frames the well reports.
 */
#include "platform/desktop/controls/color_well.h"

#include <algorithm>

namespace platform {

using namespace control_style;

namespace {
constexpr double kCell = 22, kCellGap = 4, kWellMargin = 8;

void drawChecks(Canvas& canvas, const Rect& r) {
  // A see-through colour shows over a checkerboard.
  canvas.fillRect(r, Color::white());
  // Squares of 5 points; a square is grey when its column plus row index is odd, and the last
  // column and row are cut to fit r.
  const double s = 5;
  for (double y = r.minY(); y < r.maxY(); y += s)
    for (double x = r.minX(); x < r.maxX(); x += s)
      if (int((x - r.minX()) / s + (y - r.minY()) / s) % 2)
        canvas.fillRect(Rect(x, y, std::min(s, r.maxX() - x), std::min(s, r.maxY() - y)), Color{0.8, 0.8, 0.8, 1});
}
}  // namespace

class ColorWell::ChooserView : public View {
 public:
  ChooserView(const Rect& frame, ColorWell& owner) : View(frame), owner_(owner) {}

  // Rounded up: 8 greys and 24 hues make 32 colours, so 4 rows.
  static int colorRows() { return int((chooserColors().size() + kChooserColumns - 1) / kChooserColumns); }
  // With 8 columns and 4 rows: width 16 + 176 + 28 = 220, height 16 + 110 + 16 + 4 = 146; the
  // extra cell height and gap hold the opacity row.
  static Size size() {
    return {kWellMargin * 2 + kChooserColumns * kCell + (kChooserColumns - 1) * kCellGap,
            kWellMargin * 2 + (colorRows() + 1) * kCell + colorRows() * kCellGap + kCellGap};
  }
  Rect colorFrame(int i) const {
    const int row = i / kChooserColumns, column = i % kChooserColumns;
    // y counts up from the bottom, so row 0 is the top row, at height - 8 - 22.
    return Rect(kWellMargin + column * (kCell + kCellGap),
                bounds().height() - kWellMargin - (row + 1) * kCell - row * kCellGap, kCell, kCell);
  }
  Rect opacityFrame(int i) const {
    const int n = int(chooserOpacities().size());
    // The opacities split the inner width: (220 - 16 - 20) / 6, about 30.7 points each.
    const double w = (bounds().width() - 2 * kWellMargin - (n - 1) * kCellGap) / n;
    return Rect(kWellMargin + i * (w + kCellGap), kWellMargin, w, kCell);
  }

  void mouseDown(const MouseEvent& e) override {
    // Frames are in view space; the view fills the pop-up window from its origin, so the window
    // location matches them.
    for (int i = 0; i < int(chooserColors().size()); ++i)
      if (colorFrame(i).contains(e.locationInWindow)) return pickColor(i);
    for (int i = 0; i < int(chooserOpacities().size()); ++i)
      if (opacityFrame(i).contains(e.locationInWindow)) return pickOpacity(i);
  }
  bool keyDown(const CGEvent& event) override {
    const int n = int(chooserColors().size());
    // Arrows start from the first colour when none is highlighted yet; Space picks only once one
    // is.
    int at = highlighted_ < 0 ? 0 : highlighted_;
    switch (event.integerValueField(kCGKeyboardEventKeycode)) {
      case vk::LeftArrow: at = std::max(0, at - 1); break;
      case vk::RightArrow: at = std::min(n - 1, at + 1); break;
      // Up and Down stay put on the top or bottom row rather than wrapping.
      case vk::UpArrow: at = at >= kChooserColumns ? at - kChooserColumns : at; break;
      case vk::DownArrow: at = at + kChooserColumns < n ? at + kChooserColumns : at; break;
      case vk::Space:
        if (highlighted_ >= 0) pickColor(highlighted_);
        return true;
      case vk::Return: owner_.closeChooser(); return true;
      // Any other key is reported handled and changes nothing.
      default: return true;
    }
    highlighted_ = at;
    setNeedsDisplay(true);
    return true;
  }

  void drawRect(Canvas& canvas, const Rect&) override {
    const Rect b = bounds();
    canvas.fillRoundedRect(b, 6, 6, Color{0.96, 0.96, 0.96, 1});
    canvas.strokeRoundedRect(b.insetBy(0.5, 0.5), 6, 6, Color{0.7, 0.7, 0.7, 1}, 1);
    const Color current = owner_.color();
    for (int i = 0; i < int(chooserColors().size()); ++i) {
      const Color c = chooserColors()[size_t(i)];
      const Rect r = colorFrame(i);
      canvas.fillRect(r, c);
      canvas.strokeRoundedRect(r.insetBy(0.5, 0.5), 0, 0, kEdge, 1);
      // Compared with the alpha set to 1, so the current colour is ringed at any opacity; the
      // match is exact.
      if (c == current.withAlpha(1)) canvas.strokeRoundedRect(r.insetBy(-1.5, -1.5), 2, 2, kInk, 2);
      if (i == highlighted_) canvas.strokeRoundedRect(r.insetBy(-1.5, -1.5), 2, 2, kFocus, 3);
    }
    for (int i = 0; i < int(chooserOpacities().size()); ++i) {
      const double a = chooserOpacities()[size_t(i)];
      const Rect r = opacityFrame(i);
      drawChecks(canvas, r);
      // Each opacity swatch shows the current colour at that opacity over the checkerboard.
      canvas.fillRect(r, current.withAlpha(a));
      canvas.strokeRoundedRect(r.insetBy(0.5, 0.5), 0, 0, kEdge, 1);
      if (a == current.alpha) canvas.strokeRoundedRect(r.insetBy(-1.5, -1.5), 2, 2, kInk, 2);
    }
  }

 private:
  void pickColor(int i) {
    highlighted_ = i;
    setNeedsDisplay(true);
    // The new colour keeps the well's current opacity.
    owner_.pickColor(chooserColors()[size_t(i)].withAlpha(owner_.color().alpha));
  }
  void pickOpacity(int i) {
    setNeedsDisplay(true);
    owner_.pickColor(owner_.color().withAlpha(chooserOpacities()[size_t(i)]));
  }
  ColorWell& owner_;
  int highlighted_ = -1;
};

ColorWell::ColorWell(const Rect& frame) : Control(frame) {}

ColorWell::~ColorWell() {
  // The close callback captures this well, so it is cleared before the well goes away.
  if (chooser_) chooser_->setOnClose({});
}

const std::vector<Color>& ColorWell::chooserColors() {
  static const std::vector<Color> colors = [] {
    std::vector<Color> out;
    // A row of greys from white to black, then the hues, then two darker shades of them.
    for (int i = 0; i < kChooserColumns; ++i) {
      // Steps from 1 down to 0: with 8 columns, i = 0 is white and i = 7 is black.
      const double w = 1.0 - double(i) / (kChooserColumns - 1);
      out.push_back({w, w, w, 1});
    }
    const Color hues[] = {{0.95, 0.2, 0.2, 1},  {0.98, 0.55, 0.1, 1}, {0.95, 0.85, 0.15, 1}, {0.3, 0.75, 0.25, 1},
                          {0.15, 0.7, 0.75, 1}, {0.2, 0.45, 0.9, 1},  {0.5, 0.3, 0.85, 1},   {0.9, 0.35, 0.7, 1}};
    // Three shades of the 8 hues add 24 colours after the greys.
    for (double shade : {1.0, 0.7, 0.45})
      for (const Color& h : hues) {
        out.push_back({h.red * shade, h.green * shade, h.blue * shade, 1});
      }
    return out;
  }();
  return colors;
}

const std::vector<double>& ColorWell::chooserOpacities() {
  static const std::vector<double> opacities = {1.0, 0.9, 0.8, 0.7, 0.5, 0.3};
  return opacities;
}

void ColorWell::setColor(const Color& color) {
  color_ = color;
  setNeedsDisplay(true);
  // The open chooser redraws too, so its rings follow the new colour.
  if (chooser_ && chooser_->contentView()) chooser_->contentView()->setNeedsDisplay(true);
}

void ColorWell::pickColor(const Color& color) {
  setColor(color);
  sendAction();
}

void ColorWell::openChooser() {
  if (!isEnabled() || isChooserOpen()) return;
  const Size s = ChooserView::size();
  const Rect well = convertRectToScreen(bounds());
  // Wanted just below the well with a 2-point gap, left edges aligned, then moved inside the
  // screen's usable area.
  const Rect wanted = popUpFrameOnScreen(window(), Rect(well.minX(), well.minY() - s.height - 2, s.width, s.height));
  // A new window each time; one left from an earlier, closed chooser is destroyed here.
  chooser_ = std::make_unique<ControlPopUpWindow>(wanted);
  chooser_->setContentView(std::make_shared<ChooserView>(Rect(0, 0, s.width, s.height), *this));
  // The well's face depends on isChooserOpen, so it redraws when the chooser closes.
  chooser_->setOnClose([this] { setNeedsDisplay(true); });
  chooser_->makeKeyAndOrderFront();
  setNeedsDisplay(true);
}

void ColorWell::closeChooser() {
  if (chooser_) chooser_->close();
}

// chooser_ stays set after closing, so visibility decides.
bool ColorWell::isChooserOpen() const { return chooser_ && chooser_->isVisible(); }

Window* ColorWell::chooserWindow() const { return isChooserOpen() ? chooser_.get() : nullptr; }

Rect ColorWell::chooserColorFrameOnScreen(int index) const {
  if (!isChooserOpen() || index < 0 || index >= int(chooserColors().size())) return Rect::null();
  const auto* view = static_cast<const ChooserView*>(chooser_->contentView().get());
  // The content view is always the ChooserView set in openChooser; adding the window origin turns
  // view space into screen space.
  return view->colorFrame(index).offsetBy(chooser_->frame().minX(), chooser_->frame().minY());
}

Rect ColorWell::chooserOpacityFrameOnScreen(int index) const {
  if (!isChooserOpen() || index < 0 || index >= int(chooserOpacities().size())) return Rect::null();
  const auto* view = static_cast<const ChooserView*>(chooser_->contentView().get());
  return view->opacityFrame(index).offsetBy(chooser_->frame().minX(), chooser_->frame().minY());
}

void ColorWell::mouseDown(const MouseEvent&) { openChooser(); }

bool ColorWell::keyDown(const CGEvent& event) {
  const auto key = event.integerValueField(kCGKeyboardEventKeycode);
  if (key != vk::Space && key != vk::Return) return false;
  openChooser();
  return true;
}

void ColorWell::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds().insetBy(2, 2);
  canvas.fillRoundedRect(b, 4, 4, isChooserOpen() ? kPressedFace : kFace);
  canvas.strokeRoundedRect(b.insetBy(0.5, 0.5), 4, 4, kEdge, 1);
  drawFocusRing(canvas, b, 4);
  const Rect swatch = b.insetBy(5, 5);
  drawChecks(canvas, swatch);
  // Disabled, the swatch shows the colour at 40% of its opacity.
  canvas.fillRect(swatch, isEnabled() ? color_ : color_.withAlpha(color_.alpha * 0.4));
  canvas.strokeRoundedRect(swatch.insetBy(0.5, 0.5), 0, 0, kEdge, 1);
}

}  // namespace platform
