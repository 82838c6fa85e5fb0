#include "platform/keyboard/keyboard_layout.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <iterator>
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
  xkb_state* state = nullptr;  // no modifiers, the layout's group locked; never changed after
  bool asciiCapable = false;
  ~Impl() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
  }
};

// A layout of `keymap` (one reference of it taken) for its group `group`.
std::unique_ptr<KeyboardLayout::Impl> KeyboardLayout::implFor(xkb_keymap* keymap, uint32_t group) {
  auto impl = std::make_unique<Impl>();
  impl->keymap = xkb_keymap_ref(keymap);
  impl->state = xkb_state_new(keymap);
  if (!impl->state) return nullptr;
  xkb_state_update_mask(impl->state, 0, 0, 0, 0, 0, group);
  bool letters[26] = {};
  int found = 0;
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap) && found < 26; ++kc) {
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(impl->state, kc);
    if (sym >= XKB_KEY_a && sym <= XKB_KEY_z && !letters[sym - XKB_KEY_a]) {
      letters[sym - XKB_KEY_a] = true;
      ++found;
    }
  }
  impl->asciiCapable = found == 26;
  return impl;
}

namespace {

// With dead keys off a dead key types its accent on its own, as its cap shows it.
const char* accentOfDeadKey(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_dead_grave: return "`";
    case XKB_KEY_dead_acute: return "\u00B4";
    case XKB_KEY_dead_circumflex: return "^";
    case XKB_KEY_dead_tilde: return "~";
    case XKB_KEY_dead_diaeresis: return "\u00A8";
    case XKB_KEY_dead_cedilla: return "\u00B8";
    case XKB_KEY_dead_abovering: return "\u02DA";
    case XKB_KEY_dead_caron: return "\u02C7";
    case XKB_KEY_dead_macron: return "\u00AF";
    default: return nullptr;
  }
}

}  // namespace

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
  xkb_keymap* keymap = xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return nullptr;
  auto impl = implFor(keymap, 0);
  xkb_keymap_unref(keymap);
  if (!impl) return nullptr;
  return std::shared_ptr<const KeyboardLayout>(new KeyboardLayout(layoutName, std::move(impl)));
}

std::vector<std::shared_ptr<const KeyboardLayout>> KeyboardLayout::layoutsOf(xkb_keymap* keymap) {
  std::vector<std::shared_ptr<const KeyboardLayout>> layouts;
  if (!keymap) return layouts;
  for (xkb_layout_index_t group = 0; group < xkb_keymap_num_layouts(keymap); ++group) {
    auto impl = implFor(keymap, group);
    if (!impl) continue;
    const char* name = xkb_keymap_layout_get_name(keymap, group);
    layouts.emplace_back(new KeyboardLayout(name ? name : "layout " + std::to_string(group + 1), std::move(impl)));
  }
  return layouts;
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

bool KeyboardLayout::isASCIICapable() const { return impl_->asciiCapable; }

std::optional<std::string> KeyboardLayout::translate(uint16_t keyCode) const {
  if (keyCode >= std::size(kEvdevOfVirtual) || kEvdevOfVirtual[keyCode] == kNoKey) return std::nullopt;
  const xkb_keycode_t key = static_cast<xkb_keycode_t>(kEvdevOfVirtual[keyCode] + 8);
  if (!xkb_keymap_key_get_name(impl_->keymap, key)) return std::nullopt;
  return textOfKeycode(key);
}

std::string KeyboardLayout::textOfKeycode(uint32_t keycode) const {
  // The state never changes, so reading it is safe from any thread.
  if (const char* accent = accentOfDeadKey(xkb_state_key_get_one_sym(impl_->state, keycode))) return accent;
  char text[64];
  const int n = xkb_state_key_get_utf8(impl_->state, keycode, text, sizeof text);
  if (n <= 0) return std::string();
  return std::string(text, static_cast<size_t>(std::min<int>(n, sizeof text - 1)));
}

}  // namespace platform
