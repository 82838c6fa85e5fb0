#pragma once
// The pictures the shell's menu items name ("settings-icon", "support", "AppStore", "Newsletter",
// the other applications' icons): drawn by the program itself, each once per size and kept.
// Main thread only.

#include <string>

#include "platform/desktop/image.h"

// The named picture as a square of `side` points (drawn at twice that in pixels, so it stays
// sharp on a scaled screen); an invalid image for an empty name.
platform::Image menuItemImage(const std::string& name, double side);
