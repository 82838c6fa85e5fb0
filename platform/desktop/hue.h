#pragma once
// The pure colour of a hue: the brightest red, green and blue mix for a place on the colour wheel.

#include "platform/desktop/color.h"

namespace platform {

// `sixths` counts the wheel in sixths (0 red, 1 yellow, 2 green, 3 cyan, 4 blue, 5 magenta, up
// to 6); the colour is opaque, with each component 0 to 1.
Color pureHue(double sixths);

}  // namespace platform
