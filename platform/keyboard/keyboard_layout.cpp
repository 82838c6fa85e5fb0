#include "platform/keyboard/keyboard_layout.h"

#include <xkbcommon/xkbcommon.h>

#include <mutex>

namespace platform {

namespace {

// Virtual key code -> Linux input key code (XKB adds 8), for the keys whose text depends on the
// layout. Keys with fixed glyphs (arrows, function keys, keypad) never need translating.
constexpr int kNoKey = -1;
constexpr int kEvdevOfVirtual[] = {
    30, 31, 32,     33, 35, 34, 44, 45, 46, 47,  //  0-9:   A S D F H G Z X C V
    86, 48, 16,     17, 18, 19, 21, 20, 2,  3,   // 10-19: (ISO key) B Q W E R Y T 1 2
    4,  5,  7,      6,  13, 10, 8,  12, 9,  11,  // 20-29: 3 4 6 5 = 9 7 - 8 0
    27, 24, 22,     26, 23, 25, 28, 38, 36, 40,  // 30-39: ] O U [ I P Return L J '
    37, 39, 43,     51, 53, 49, 50, 52, 15, 57,  // 40-49: K ; \ , / N M . Tab Space
    41, 14, kNoKey, 1,                           // 50-53: ` Delete (none) Escape
};

struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

std::mutex gMutex;
std::shared_ptr<const KeyboardLayout> gCurrent;
bool gCurrentChosen = false;

}  // namespace

struct KeyboardLayout::Impl {
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  ~Impl() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
  }
};

KeyboardLayout::KeyboardLayout(std::string name, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}
KeyboardLayout::~KeyboardLayout() = default;

std::shared_ptr<const KeyboardLayout> KeyboardLayout::named(const std::string& layoutName) {
  if (layoutName.empty()) return nullptr;
  std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return nullptr;
  // An unknown layout is an answer (none), not something to print.
  xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
  xkb_rule_names names{};
  names.rules = "evdev";
  names.model = "pc105";
  names.layout = layoutName.c_str();
  auto impl = std::make_unique<Impl>();
  impl->keymap = xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!impl->keymap) return nullptr;
  impl->state = xkb_state_new(impl->keymap);
  if (!impl->state) return nullptr;
  return std::shared_ptr<const KeyboardLayout>(new KeyboardLayout(layoutName, std::move(impl)));
}

std::shared_ptr<const KeyboardLayout> KeyboardLayout::currentASCIICapable() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gCurrentChosen) {
    gCurrent = named("us");
    gCurrentChosen = true;
  }
  return gCurrent;
}

bool KeyboardLayout::setCurrentASCIICapable(const std::string& layoutName) {
  auto layout = named(layoutName);
  if (!layout) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  gCurrent = std::move(layout);
  gCurrentChosen = true;
  return true;
}

std::optional<std::string> KeyboardLayout::translate(CGKeyCode keyCode) const {
  if (keyCode >= std::size(kEvdevOfVirtual) || kEvdevOfVirtual[keyCode] == kNoKey) return std::nullopt;
  const xkb_keycode_t key = static_cast<xkb_keycode_t>(kEvdevOfVirtual[keyCode] + 8);
  if (!xkb_keymap_key_get_name(impl_->keymap, key)) return std::nullopt;
  // The state never changes (no modifiers, first group), so reading it is safe from any thread.
  char text[64];
  const int n = xkb_state_key_get_utf8(impl_->state, key, text, sizeof text);
  if (n <= 0) return std::string();
  return std::string(text, static_cast<size_t>(std::min<int>(n, sizeof text - 1)));
}

}  // namespace platform
