#pragma once
// The image extension: proportional scaling of application icons into a square cell.

#include "platform/desktop/image.h"

// Where an image of `source` size is drawn inside `target`: scaled by the smaller ratio and
// centred along the axis with room to spare (single precision, as the icons are drawn).
platform::Rect proportionalDrawingRect(platform::Size source, platform::Size target);

// A new image of the target size with the receiver drawn into it proportionally. An image of zero
// size comes back as it is; an invalid image gives an invalid image. `flipped` does not change
// the result.
platform::Image imageByScalingProportionallyToSize(const platform::Image& image, platform::Size target,
                                                   bool flipped = false);
