/*
 * Fits an image proportionally into a target size. proportionalDrawingRect computes the scaled,
 * centred rectangle, and imageByScalingProportionallyToSize draws the image there on a fresh
 * canvas and snapshots the result.
 */
#include "switcher/extensions/image_extras.h"

#include <algorithm>
#include <cmath>

#include "platform/desktop/canvas.h"

using platform::Rect;
using platform::Size;

Rect proportionalDrawingRect(Size source, Size target) {
  if (source == target) return Rect(0, 0, target.width, target.height);
  const float wr = static_cast<float>(target.width) / static_cast<float>(source.width);
  const float hr = static_cast<float>(target.height) / static_cast<float>(source.height);
  const float f = std::min(wr, hr);
  const float sw = static_cast<float>(source.width) * f, sh = static_cast<float>(source.height) * f;
  // Example: a 100x50 source in 80x80 gives wr 0.8, hr 1.6, f 0.8, a scaled size of 80x40 and, as
  // hr is larger, Rect(0, 20, 80, 40).
  if (hr > wr) return Rect(0, (static_cast<float>(target.height) - sh) / 2, sw, sh);
  if (wr > hr) return Rect((static_cast<float>(target.width) - sw) / 2, 0, sw, sh);
  return Rect(0, 0, sw, sh);
}

platform::Image imageByScalingProportionallyToSize(const platform::Image& image, Size target, bool) {
  if (image.size().width == 0 || image.size().height == 0) return image;
  if (!image.isValid()) return platform::Image();
  // The canvas takes whole pixels, so a fractional target rounds up to at least 1; setSize then
  // gives the snapshot the exact target size.
  const int w = std::max(1, static_cast<int>(std::ceil(target.width)));
  const int h = std::max(1, static_cast<int>(std::ceil(target.height)));
  platform::Canvas canvas(w, h);
  // The canvas is y-up; the drawing rectangle's y counts from the bottom, which for a centred
  // rectangle is the same distance as from the top.
  canvas.drawImage(image, proportionalDrawingRect(image.size(), target), 1.0, true);
  platform::Image out = canvas.snapshot();
  out.setSize(target);
  return out;
}
