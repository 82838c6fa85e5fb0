#pragma once
// The pictures of a preferences toolbar's items, drawn by our own code with Cairo (no icon theme
// is needed): each known image name has one, in the colours of the rest of the controls.

#include <string>

#include "platform/desktop/canvas.h"

namespace platform {

// Draws the picture named `imageName` into the square `r` (y-up space); false for a name that has
// none, and nothing is drawn then.
bool drawToolbarPicture(Canvas& canvas, const std::string& imageName, const Rect& r);

}  // namespace platform
