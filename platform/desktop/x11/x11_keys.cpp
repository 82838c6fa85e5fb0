/*
 * Translates between the X server's keyboard and the interface's virtual key codes and event
 * flags. Keymap::load compiles the core keyboard's keymap with xkbcommon, then fills virtualKeys_,
 * a table indexed by X keycode, first by the XKB place names of kKeyPlaces and then, for keycodes
 * still unassigned, by keysym through keysymTable. virtualKeyOf, keycodesOf and flagsOfKeysDown
 * read only that table and the keymap, so they answer for whatever the last successful load built.
 * The free functions convert modifier state both ways through kModifierBits, and hot-key bits by
 * fixed masks; the layouts kept by load let asciiCapableLayout fall back to one in force earlier.
 */
#include "platform/desktop/x11/x11_keys.h"

// The extension's header uses a C++ keyword as a member name.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/desktop/key_text.h"

namespace platform::x11 {

namespace {

// Where each key of the interface sits: the XKB name of its place on a US keyboard. Keys are
// matched by place, as the interface's key codes are, so H is the key right of G whatever the
// layout prints on it (a Russian layout's "р", the French layout's "h") and the number keys are
// the number row even where it types "&é\"'(" without Shift.
struct KeyPlace {
  // The interface's virtual key code; load indexes its 128-entry placed array with it unchecked,
  // so each value here must stay below 128.
  CGKeyCode key;
  // An XKB key name resolved by xkb_keymap_key_by_name, which follows the keymap's aliases too.
  const char* name;
};
// Order counts in load: the first place that claims a keycode keeps it, and a later place
// resolving to the same keycode is skipped.
constexpr KeyPlace kKeyPlaces[] = {
    {vk::A, "AC01"},
    {vk::S, "AC02"},
    {vk::D, "AC03"},
    {vk::F, "AC04"},
    {vk::H, "AC06"},
    {vk::G, "AC05"},
    {vk::Z, "AB01"},
    {vk::X, "AB02"},
    {vk::C, "AB03"},
    {vk::V, "AB04"},
    {vk::B, "AB05"},
    {vk::Q, "AD01"},
    {vk::W, "AD02"},
    {vk::E, "AD03"},
    {vk::R, "AD04"},
    {vk::Y, "AD06"},
    {vk::T, "AD05"},
    {vk::One, "AE01"},
    {vk::Two, "AE02"},
    {vk::Three, "AE03"},
    {vk::Four, "AE04"},
    {vk::Six, "AE06"},
    {vk::Five, "AE05"},
    {24, "AE12"},
    {vk::Nine, "AE09"},
    {vk::Seven, "AE07"},
    {27, "AE11"},
    {vk::Eight, "AE08"},
    {vk::Zero, "AE10"},
    {30, "AD12"},
    {vk::O, "AD09"},
    {32, "AD07"},
    {33, "AD11"},
    {34, "AD08"},
    {35, "AD10"},
    {vk::Return, "RTRN"},
    {37, "AC09"},
    {38, "AC07"},
    {39, "AC11"},
    {40, "AC08"},
    {41, "AC10"},
    {42, "BKSL"},
    {43, "AB08"},
    {44, "AB10"},
    {45, "AB06"},
    {46, "AB07"},
    {47, "AB09"},
    {vk::Tab, "TAB"},
    {vk::Space, "SPCE"},
    {vk::Grave, "TLDE"},
    {vk::Delete, "BKSP"},
    {vk::Escape, "ESC"},
    {115, "HOME"},
    {116, "PGUP"},
    {117, "DELE"},
    {119, "END"},
    {121, "PGDN"},
    {122, "FK01"},
    {120, "FK02"},
    {99, "FK03"},
    {118, "FK04"},
    {96, "FK05"},
    {97, "FK06"},
    {98, "FK07"},
    {100, "FK08"},
    {101, "FK09"},
    {109, "FK10"},
    {103, "FK11"},
    {111, "FK12"},
    {vk::LeftArrow, "LEFT"},
    {vk::RightArrow, "RGHT"},
    {vk::DownArrow, "DOWN"},
    {vk::UpArrow, "UP"},
};

// Consulted by load only for keycodes the place pass left free, and for modifiers. Several keysyms
// share a code (Tab and ISO_Left_Tab give Tab; Alt_R, Meta_R and ISO_Level3_Shift give 61), so one
// code may answer for several keycodes.
const std::unordered_map<uint32_t, CGKeyCode>& keysymTable() {
  // Built once, on the first call, by the static local's initialiser; the map is never freed, so
  // the returned reference stays valid until the process ends.
  static const auto* table = [] {
    auto* t = new std::unordered_map<uint32_t, CGKeyCode>{{XKB_KEY_a, vk::A},
                                                          {XKB_KEY_s, vk::S},
                                                          {XKB_KEY_d, vk::D},
                                                          {XKB_KEY_f, vk::F},
                                                          {XKB_KEY_h, vk::H},
                                                          {XKB_KEY_g, vk::G},
                                                          {XKB_KEY_z, vk::Z},
                                                          {XKB_KEY_x, vk::X},
                                                          {XKB_KEY_c, vk::C},
                                                          {XKB_KEY_v, vk::V},
                                                          {XKB_KEY_b, vk::B},
                                                          {XKB_KEY_q, vk::Q},
                                                          {XKB_KEY_w, vk::W},
                                                          {XKB_KEY_e, vk::E},
                                                          {XKB_KEY_r, vk::R},
                                                          {XKB_KEY_y, vk::Y},
                                                          {XKB_KEY_t, vk::T},
                                                          {XKB_KEY_o, vk::O},
                                                          {XKB_KEY_u, 32},
                                                          {XKB_KEY_i, 34},
                                                          {XKB_KEY_p, 35},
                                                          {XKB_KEY_l, 37},
                                                          {XKB_KEY_j, 38},
                                                          {XKB_KEY_k, 40},
                                                          {XKB_KEY_n, 45},
                                                          {XKB_KEY_m, 46},
                                                          {XKB_KEY_1, vk::One},
                                                          {XKB_KEY_2, vk::Two},
                                                          {XKB_KEY_3, vk::Three},
                                                          {XKB_KEY_4, vk::Four},
                                                          {XKB_KEY_5, vk::Five},
                                                          {XKB_KEY_6, vk::Six},
                                                          {XKB_KEY_7, vk::Seven},
                                                          {XKB_KEY_8, vk::Eight},
                                                          {XKB_KEY_9, vk::Nine},
                                                          {XKB_KEY_0, vk::Zero},
                                                          {XKB_KEY_equal, 24},
                                                          {XKB_KEY_minus, 27},
                                                          {XKB_KEY_bracketright, 30},
                                                          {XKB_KEY_bracketleft, 33},
                                                          {XKB_KEY_apostrophe, 39},
                                                          {XKB_KEY_semicolon, 41},
                                                          {XKB_KEY_backslash, 42},
                                                          {XKB_KEY_comma, 43},
                                                          {XKB_KEY_slash, 44},
                                                          {XKB_KEY_period, 47},
                                                          {XKB_KEY_Return, vk::Return},
                                                          {XKB_KEY_Tab, vk::Tab},
                                                          {XKB_KEY_ISO_Left_Tab, vk::Tab},
                                                          {XKB_KEY_space, vk::Space},
                                                          {XKB_KEY_grave, vk::Grave},
                                                          {XKB_KEY_dead_circumflex, vk::Grave},
                                                          {XKB_KEY_BackSpace, vk::Delete},
                                                          {XKB_KEY_Escape, vk::Escape},
                                                          {XKB_KEY_Super_L, vk::Command},
                                                          {XKB_KEY_Super_R, 54},
                                                          {XKB_KEY_Shift_L, vk::Shift},
                                                          {XKB_KEY_Shift_R, 60},
                                                          {XKB_KEY_Caps_Lock, vk::CapsLock},
                                                          {XKB_KEY_Alt_L, vk::Option},
                                                          {XKB_KEY_Alt_R, 61},
                                                          {XKB_KEY_ISO_Level3_Shift, 61},
                                                          {XKB_KEY_Meta_L, vk::Option},
                                                          {XKB_KEY_Meta_R, 61},
                                                          {XKB_KEY_Control_L, vk::Control},
                                                          {XKB_KEY_Control_R, 62},
                                                          {XKB_KEY_Left, vk::LeftArrow},
                                                          {XKB_KEY_Right, vk::RightArrow},
                                                          {XKB_KEY_Down, vk::DownArrow},
                                                          {XKB_KEY_Up, vk::UpArrow},
                                                          {XKB_KEY_Home, 115},
                                                          {XKB_KEY_End, 119},
                                                          {XKB_KEY_Prior, 116},
                                                          {XKB_KEY_Next, 121},
                                                          {XKB_KEY_Delete, 117},
                                                          {XKB_KEY_F1, 122},
                                                          {XKB_KEY_F2, 120},
                                                          {XKB_KEY_F3, 99},
                                                          {XKB_KEY_F4, 118},
                                                          {XKB_KEY_F5, 96},
                                                          {XKB_KEY_F6, 97},
                                                          {XKB_KEY_F7, 98},
                                                          {XKB_KEY_F8, 100},
                                                          {XKB_KEY_F9, 101},
                                                          {XKB_KEY_F10, 109},
                                                          {XKB_KEY_F11, 103},
                                                          {XKB_KEY_F12, 111}};
    return t;
  }();
  return *table;
}

}  // namespace

namespace {
// X modifier bits and the flag each stands for; Lock only ever comes from the server.
constexpr std::pair<uint16_t, CGEventFlags> kModifierBits[] = {
    {kXShift, kCGEventFlagMaskShift},   {kXControl, kCGEventFlagMaskControl}, {kXAlt, kCGEventFlagMaskAlternate},
    {kXSuper, kCGEventFlagMaskCommand}, {kXLock, kCGEventFlagMaskAlphaShift},
};
}  // namespace

// Bits absent from kModifierBits (Num Lock's Mod2, Mod3, Mod5) are dropped; for example, state
// 0x41, Shift and Mod4, gives Shift plus Command.
CGEventFlags flagsOfXState(uint16_t state) {
  CGEventFlags f = 0;
  for (const auto& [bit, flag] : kModifierBits)
    if (state & bit) f |= flag;
  return f;
}

// Lock is skipped, so Caps Lock never becomes part of a grab's modifiers: Command plus AlphaShift
// gives 0x40, Mod4 alone.
uint16_t xStateOfFlags(CGEventFlags flags) {
  uint16_t s = 0;
  for (const auto& [bit, flag] : kModifierBits)
    if (bit != kXLock && (flags & flag)) s |= bit;
  return s;
}

// Bits other than the four tested are ignored; for example, 0x0300, cmdKey and shiftKey, gives
// kXSuper with kXShift, 0x41.
uint16_t xStateOfHotKeyModifiers(uint32_t modifiers) {
  uint16_t s = 0;
  if (modifiers & 0x0100) s |= kXSuper;    // cmdKey
  if (modifiers & 0x0200) s |= kXShift;    // shiftKey
  if (modifiers & 0x0800) s |= kXAlt;      // optionKey
  if (modifiers & 0x1000) s |= kXControl;  // controlKey
  return s;
}

std::string describeXCombination(uint16_t state, CGKeyCode key) {
  // Named as every other text of the program names it (the alerts' titles, the preferences, the
  // menu): one name for one key.
  return keyCombinationText(KeyTextStyle::Names, flagsOfXState(state), key);
}

// Keysyms outside keysymTable give none, and so does 0, the value keysymOf returns for a key
// without symbols.
std::optional<CGKeyCode> keyCodeOfKeysym(uint32_t keysym) {
  const auto& table = keysymTable();
  auto it = table.find(keysym);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// ISO_Level3_Shift is absent here, so load treats such a key as an ordinary key and gives it 61
// only through the symbol pass. Caps_Lock answers AlphaShift, which flagsOfKeysDown and
// handleRawKey leave out of held modifiers.
CGEventFlags modifierFlagOfKeysym(uint32_t keysym) {
  switch (keysym) {
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R: return kCGEventFlagMaskCommand;
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R: return kCGEventFlagMaskAlternate;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R: return kCGEventFlagMaskControl;
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R: return kCGEventFlagMaskShift;
    case XKB_KEY_Caps_Lock: return kCGEventFlagMaskAlphaShift;
    default: return 0;
  }
}

// The context outlives every load and is released only here, along with the last keymap.
Keymap::~Keymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

// Any failure returns false before keymap_ is replaced, so the previous keymap, layouts and
// virtualKeys_ stay as they were.
bool Keymap::load(xcb_connection_t* connection) {
  if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context_) return false;
  const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
  if (device < 0) return false;
  xkb_keymap* next = xkb_x11_keymap_new_from_device(context_, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!next) return false;
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = next;
  layouts_ = KeyboardLayout::layoutsOf(keymap_);
  // Called for its side effect: the layout in force now becomes lastASCIICapable_ if it types
  // Latin letters, ready for a later switch to one that does not.
  asciiCapableLayoutInForce(connection);
  // Clamped to 8..255, the range of core X keycodes, which also keeps every index into the
  // 256-entry virtualKeys_ in bounds.
  min_ = static_cast<xcb_keycode_t>(std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(keymap_)));
  max_ = static_cast<xcb_keycode_t>(std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap_)));

  // Cleared whole, so a key that moved or vanished in the new keymap keeps no code from the old
  // one.
  virtualKeys_.fill(-1);
  std::array<bool, 128> placed{};  // virtual keys found at their place
  for (const KeyPlace& place : kKeyPlaces) {
    // keycodeNamed returns 0 for a name the keymap lacks; 0 lies below min_, so it never stands
    // for a real key.
    const xcb_keycode_t kc = keycodeNamed(place.name);
    // A place whose key the keymap made a modifier is that modifier (below).
    if (!kc || virtualKeys_[kc] >= 0 || modifierFlagOfKeysym(keysymOf(kc))) continue;
    virtualKeys_[kc] = place.key;
    placed[place.key] = true;
  }
  // For example, if the keymap made the key at AC01 Control, the place pass skipped it and this
  // pass gives it vk::Control; a keycode whose symbol is "a" gets vk::A only when no keycode took
  // A by its place.
  for (unsigned kc = min_; kc <= max_; ++kc) {
    if (virtualKeys_[kc] >= 0) continue;
    const uint32_t keysym = keysymOf(static_cast<xcb_keycode_t>(kc));
    const auto key = keyCodeOfKeysym(keysym);
    // Modifiers by what they do; other keys by symbol only when no key holds that place (a
    // keymap with names of its own), so a key never answers to two places.
    if (key && (modifierFlagOfKeysym(keysym) || (*key < placed.size() && !placed[*key]))) virtualKeys_[kc] = *key;
  }
  return true;
}

// Only level 0 of layout 0 is read, so while a second group is in force the answer is still the
// first group's symbol.
uint32_t Keymap::keysymOf(xcb_keycode_t keycode) const {
  if (!keymap_) return 0;
  const xkb_keysym_t* syms = nullptr;
  const int n = xkb_keymap_key_get_syms_by_level(keymap_, keycode, 0, 0, &syms);
  // 0 when the key has no symbol, which matches no modifier and no entry of keysymTable.
  return n > 0 ? syms[0] : 0;
}

// Any 8-bit keycode indexes the 256-entry table; keycodes outside min_..max_ stay -1 after load,
// so they give none.
std::optional<CGKeyCode> Keymap::virtualKeyOf(xcb_keycode_t keycode) const {
  if (!keymap_ || virtualKeys_[keycode] < 0) return std::nullopt;
  return static_cast<CGKeyCode>(virtualKeys_[keycode]);
}

// A linear scan of min_..max_; an empty result is what grabKey, grabTrigger and keymapChanged
// treat as a key the keyboard lacks. More than one keycode comes back when several share a code,
// as a keymap with both Alt_R and ISO_Level3_Shift gives two for 61.
std::vector<xcb_keycode_t> Keymap::keycodesOf(CGKeyCode key) const {
  std::vector<xcb_keycode_t> out;
  if (!keymap_) return out;
  for (unsigned kc = min_; kc <= max_; ++kc)
    if (virtualKeys_[kc] == key) out.push_back(static_cast<xcb_keycode_t>(kc));
  return out;
}

xcb_keycode_t Keymap::keycodeNamed(const char* name) const {
  if (!keymap_) return 0;
  // Aliases (<LatQ> for <AD01>, say) lead to the key too.
  const xkb_keycode_t kc = xkb_keymap_key_by_name(keymap_, name);
  // Keycodes outside min_..max_ are refused, so a returned keycode always indexes virtualKeys_
  // within the range load fills.
  if (kc == XKB_KEYCODE_INVALID || kc < min_ || kc > max_) return 0;
  return static_cast<xcb_keycode_t>(kc);
}

// Bit kc % 8 of byte kc / 8 marks keycode kc down: keycode 50 is byte 6, bit 2. Each down key
// counts by its first-level symbol, so two Shift keys down still give one Shift flag.
CGEventFlags Keymap::flagsOfKeysDown(const uint8_t (&keys)[32]) const {
  CGEventFlags flags = 0;
  for (unsigned kc = min_; kc <= max_; ++kc)
    if (keys[kc / 8] & (1u << (kc % 8))) {
      const CGEventFlags f = modifierFlagOfKeysym(keysymOf(static_cast<xcb_keycode_t>(kc)));
      if (f != kCGEventFlagMaskAlphaShift) flags |= f;  // Caps Lock counts by its lock, not the key
    }
  return flags;
}

// Blocks on a round trip for the XKB state; the error, if any, is freed unread, and a failed reply
// gives none.
std::shared_ptr<const KeyboardLayout> Keymap::asciiCapableLayoutInForce(xcb_connection_t* connection) {
  xcb_generic_error_t* error = nullptr;
  auto* state = xcb_xkb_get_state_reply(connection, xcb_xkb_get_state(connection, XCB_XKB_ID_USE_CORE_KBD), &error);
  std::free(error);
  if (!state) return nullptr;
  // The server's group indexes layouts_, the keymap's groups in order; a group past their end
  // gives none rather than a wrong layout.
  const size_t group = state->group;
  std::free(state);
  if (group >= layouts_.size() || !layouts_[group]->isASCIICapable()) return nullptr;
  lastASCIICapable_ = layouts_[group];
  return lastASCIICapable_;
}

// lastASCIICapable_ is never reset by load, so after a keymap change the fallback may be a layout
// of an earlier keymap. The call below also updates it when the layout in force types Latin
// letters.
std::shared_ptr<const KeyboardLayout> Keymap::asciiCapableLayout(xcb_connection_t* connection) {
  if (auto inForce = asciiCapableLayoutInForce(connection)) return inForce;
  if (lastASCIICapable_) return lastASCIICapable_;
  // The keymap's first Latin layout, tried only when none was ever seen in force.
  for (const auto& layout : layouts_)
    if (layout->isASCIICapable()) return layout;
  return nullptr;
}

}  // namespace platform::x11
