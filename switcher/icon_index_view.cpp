/*
 * Builds one cell's number badge. The constructor adds a centred white label showing the index,
 * and the label takes no input. drawRect paints the ring and the disc behind that label. Both
 * check the same two conditions, so an index above 9, or "ShowNumKeys" off, gives neither the
 * label nor the drawing.
 */
#include "switcher/icon_index_view.h"

#include <memory>

#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::Color;
using platform::Rect;

NumKeysTextField::NumKeysTextField(const Rect& frame) : TextField(frame) {
  setSelectable(false);
  setEditable(false);
  setCanDrawConcurrently(false);
}

IconIndexView::IconIndexView(const Rect& frame, uint64_t index) : View(frame), index_(index) {
  setCanDrawConcurrently(false);
  if (index > 9 || !userDefaults().boolForKey(keys::ShowNumKeys)) return;
  // The label covers the view's full size but is offset by -2 in y.
  auto label = std::make_shared<NumKeysTextField>(Rect(0, -2, frame.size.width, frame.size.height));
  label->setBezeled(false);
  label->setDrawsBackground(false);
  label->setEditable(false);
  label->setSelectable(false);
  label->setBackgroundColor(Color::clear());
  label->setFont(platform::Font::boldSystemFont(21));
  label->setTextColor(Color::white());
  label->setAlignment(platform::TextAlignment::Center);
  label->setStringValue(std::to_string(index));
  label->setEnabled(false);
  label->setTag(tag());
  addSubview(label);
}

void IconIndexView::drawRect(platform::Canvas& canvas, const Rect&) {
  if (index_ > 9 || !userDefaults().boolForKey(keys::ShowNumKeys)) return;
  // The ring's 1.5 inset is half its 3-point stroke, so the stroke's outer edge meets the bounds.
  // The disc's 3 inset ends it at the ring's inner edge.
  canvas.strokeOval(bounds().insetBy(1.5, 1.5), Color{1, 1, 1, 0.8}, 3);
  canvas.fillOval(bounds().insetBy(3, 3), Color{0, 0, 0, 0.8});
}
