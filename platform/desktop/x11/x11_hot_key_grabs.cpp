// The X11 backend's key combinations: HotKeyGrabs (passive grabs of hot keys, and whether a
// combination can be grabbed at all), the switcher's trigger grabbed with every lock variant, the
// grabs followed when the keymap changes, what to say of one that cannot be grabbed, and whether the
// trigger, grabbed, still reaches this process. A window manager that binds the modifier alone
// (Super) takes the whole keyboard as it goes down, so the trigger's own grab never fires though it
// was granted; the keyboard's raw events, which every client may see, show it.
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>

#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

using namespace detail;

// ----- Grabbing keys

namespace {
constexpr uint16_t kLockVariants[] = {0, kXLock, kXNumLock, kXLock | kXNumLock};

std::vector<xcb_void_cookie_t> requestGrabs(xcb_connection_t* c, xcb_window_t root,
                                            const std::vector<xcb_keycode_t>& keycodes, uint16_t modifiers) {
  std::vector<xcb_void_cookie_t> cookies;
  for (xcb_keycode_t kc : keycodes)
    for (uint16_t lock : kLockVariants)
      cookies.push_back(
          xcb_grab_key_checked(c, 0, root, modifiers | lock, kc, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  return cookies;
}

void requestUngrabs(xcb_connection_t* c, xcb_window_t root, const std::vector<xcb_keycode_t>& keycodes,
                    uint16_t modifiers) {
  for (xcb_keycode_t kc : keycodes)
    for (uint16_t lock : kLockVariants) xcb_ungrab_key(c, kc, root, modifiers | lock);
}

// Every request granted; the errors are read (and freed) whatever the answer.
bool allGranted(xcb_connection_t* c, const std::vector<xcb_void_cookie_t>& cookies) {
  bool ok = true;
  for (auto cookie : cookies)
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      ok = false;
      std::free(e);
    }
  return ok;
}
}  // namespace

// Another client that holds some lock variants of a combination and lets them go and grabs them
// anew (a window manager does, for all its keys, on every keymap change) must never meet the
// variants this process holds for an instant: a refused grab is undone, and a probe let go, with
// the server held, so nobody else's request comes between.
bool X11Session::grabKey(const Grab& grab) {
  if (grab.keycodes.empty()) return false;
  xcb_grab_server(connection_);
  const bool ok = allGranted(connection_, requestGrabs(connection_, root_, grab.keycodes, grab.modifiers));
  if (!ok) requestUngrabs(connection_, root_, grab.keycodes, grab.modifiers);
  xcb_ungrab_server(connection_);
  xcb_flush(connection_);
  return ok;
}

bool X11Session::combinationFree(const Grab& probe) {
  if (probe.keycodes.empty()) return false;
  // Asked and let go in one batch: the server is held for no round trip.
  xcb_grab_server(connection_);
  const auto cookies = requestGrabs(connection_, root_, probe.keycodes, probe.modifiers);
  requestUngrabs(connection_, root_, probe.keycodes, probe.modifiers);
  xcb_ungrab_server(connection_);
  return allGranted(connection_, cookies);
}

void X11Session::ungrabKey(const Grab& grab) {
  requestUngrabs(connection_, root_, grab.keycodes, grab.modifiers);
  xcb_flush(connection_);
}

void X11Session::keymapChanged() {
  keymap_.load(connection_);
  // Keys are grabbed by place, which a new layout keeps; a new keyboard (or a keymap without the
  // usual names) may put them elsewhere, and only then are the grabs made again. A grab that
  // another program took meanwhile is said, not lost in silence.
  auto follow = [&](Grab& g, const std::string& remedy) {
    auto keycodes = keymap_.keycodesOf(g.key);
    if (keycodes == g.keycodes) return;
    ungrabKey(g);
    g.keycodes = std::move(keycodes);
    if (!grabKey(g))
      notices_.push_back(g.keycodes.empty() ? "the keyboard has no key for " + describeXCombination(g.modifiers, g.key)
                                            : takenMessage(g.key, flagsOfXState(g.modifiers), remedy));
  };
  for (auto& g : triggerGrabs_) follow(g, "choose another switcher key");
  for (auto& [combination, g] : hotKeyGrabs_) follow(g, "choose another shortcut");
}

// ----- The trigger

Result<void> X11Session::grabTrigger(CGKeyCode key, CGEventFlags modifiers) {
  // The new combination is taken before the old one goes: a refused change leaves the trigger in
  // use as it was, never none at all.
  auto heldAsTrigger = [&](const Grab& g) {
    return std::any_of(triggerGrabs_.begin(), triggerGrabs_.end(),
                       [&](const Grab& held) { return held.modifiers == g.modifiers && held.keycodes == g.keycodes; });
  };
  std::vector<Grab> taken;
  auto undo = [&] {
    for (const auto& g : taken)
      if (!heldAsTrigger(g)) letGo(g);
  };
  const uint16_t mods = xStateOfFlags(modifiers);
  for (uint16_t extra : {uint16_t(0), kXShift}) {
    Grab g{keymap_.keycodesOf(key), uint16_t(mods | extra), key};
    if (g.keycodes.empty()) {
      undo();
      return Error("X11", 2, "the keyboard has no key for " + describeXCombination(mods, key));
    }
    if (!grabKey(g)) {
      undo();
      return Error("X11", 3, takenMessage(key, flagsOfXState(g.modifiers), "choose another switcher key"));
    }
    taken.push_back(std::move(g));
  }
  // Of the old combinations, those the new trigger does not repeat go.
  const auto before = std::exchange(triggerGrabs_, std::move(taken));
  for (const auto& g : before)
    if (!heldAsTrigger(g)) letGo(g);
  // Granted, yet a window manager may still take the keyboard before the trigger fires.
  watchTriggerDelivery(true);
  return {};
}

void X11Session::releaseTrigger() {
  watchTriggerDelivery(false);
  for (const auto& g : std::exchange(triggerGrabs_, {})) letGo(g);
}

void X11Session::letGo(const Grab& grab) {
  ungrabKey(grab);
  // One grab a combination on the server: a hot key that shares it is taken again.
  for (const auto& [combination, hot] : hotKeyGrabs_)
    if (grab.modifiers == hot.modifiers && grab.keycodes == hot.keycodes) grabKey(hot);
}

bool X11Session::isTrigger(xcb_keycode_t keycode, uint16_t state) const {
  const uint16_t mods = state & uint16_t(~(kXLock | kXNumLock)) & 0xFF;
  for (const auto& g : triggerGrabs_)
    if (g.modifiers == mods && std::find(g.keycodes.begin(), g.keycodes.end(), keycode) != g.keycodes.end())
      return true;
  return false;
}

// ----- HotKeyGrabs

int32_t X11Session::grabHotKey(uint32_t keyCode, uint32_t modifiers) {
  Grab g{keymap_.keycodesOf(static_cast<CGKeyCode>(keyCode)), xStateOfHotKeyModifiers(modifiers),
         static_cast<CGKeyCode>(keyCode)};
  if (g.keycodes.empty()) return -9879;  // eventHotKeyInvalidErr: no key gives it on this keyboard
  if (!grabKey(g)) return -9878;         // eventHotKeyExistsErr
  hotKeyGrabs_[{keyCode, modifiers}] = std::move(g);
  return 0;
}

void X11Session::releaseHotKey(uint32_t keyCode, uint32_t modifiers) {
  auto it = hotKeyGrabs_.find({keyCode, modifiers});
  if (it == hotKeyGrabs_.end()) return;
  ungrabKey(it->second);
  hotKeyGrabs_.erase(it);
}

std::optional<std::string> X11Session::hotKeyRefusal(uint32_t keyCode, uint32_t modifiers) {
  const auto key = static_cast<CGKeyCode>(keyCode);
  const Grab probe{keymap_.keycodesOf(key), xStateOfHotKeyModifiers(modifiers), key};
  if (probe.keycodes.empty()) return "the keyboard has no key for " + describeXCombination(probe.modifiers, key);
  // Ungrabbing a combination this process holds would let its own grab go.
  for (const auto& g : triggerGrabs_)
    if (g.modifiers == probe.modifiers && g.keycodes == probe.keycodes) return std::nullopt;
  for (const auto& [combination, g] : hotKeyGrabs_)
    if (g.modifiers == probe.modifiers && g.keycodes == probe.keycodes) return std::nullopt;
  if (!combinationFree(probe)) return takenMessage(key, flagsOfXState(probe.modifiers), "choose another combination");
  return std::nullopt;
}

// ----- Who holds a combination, and the trigger's watch

std::string X11Session::takenMessage(CGKeyCode key, CGEventFlags modifiers, const std::string& remedy) {
  // X does not say who holds a grab: naming the window manager would blame it for any client's.
  return describeXCombination(xStateOfFlags(modifiers), key) +
         " is already grabbed by another program; free it in that program's settings or " + remedy;
}

void X11Session::watchTriggerDelivery(bool watch) {
  if (watch == watchingRaw_) return;
  if (!xinputOpcode_) {
    const auto* ext = xcb_get_extension_data(connection_, &xcb_input_id);
    if (!ext || !ext->present) return;
    // Raw events reach every client that asks, grabs or not, from version 2.1 on.
    auto* v = xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr);
    const bool usable = v && (v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 1));
    std::free(v);
    if (!usable) return;
    xinputOpcode_ = ext->major_opcode;
  }
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         watch ? uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE) : 0u};
  xcb_input_xi_select_events(connection_, root_, 1, &mask.head);
  xcb_flush(connection_);
  watchingRaw_ = watch;
  rawModifiersDown_.clear();
  rawTriggerUnheard_ = false;
}

bool X11Session::handleRawKey(xcb_generic_event_t* event) {
  if (!xinputOpcode_ || (event->response_type & 0x7F) != XCB_GE_GENERIC) return false;
  auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
  if (raw->extension != xinputOpcode_) return false;
  if (raw->event_type != XCB_INPUT_RAW_KEY_PRESS && raw->event_type != XCB_INPUT_RAW_KEY_RELEASE) return true;
  if (!watchingRaw_ || raw->detail > 255) return true;
  const auto keycode = xcb_keycode_t(raw->detail);
  const bool press = raw->event_type == XCB_INPUT_RAW_KEY_PRESS;

  const CGEventFlags flag = modifierFlagOfKeysym(keymap_.keysymOf(keycode));
  if (flag && flag != kCGEventFlagMaskAlphaShift) {
    if (press) {
      rawModifiersDown_.insert(keycode);
      return true;
    }
    rawModifiersDown_.erase(keycode);
    // The modifiers went down and up around the trigger, and the trigger's own press never came.
    if (rawTriggerUnheard_ && !triggerHeldByRawModifiers()) {
      rawTriggerUnheard_ = false;
      notices_.push_back(describeXCombination(triggerGrabs_.front().modifiers, triggerGrabs_.front().key) +
                         " was pressed but never reached kestrix: another program seems to take the key (a "
                         "program that binds the modifier alone does); free it there or choose another switcher "
                         "key");
      // Said once.
      watchTriggerDelivery(false);
    }
    return true;
  }
  if (press && triggerHeldByRawModifiers())
    for (const auto& g : triggerGrabs_)
      if (std::find(g.keycodes.begin(), g.keycodes.end(), keycode) != g.keycodes.end()) rawTriggerUnheard_ = true;
  return true;
}

bool X11Session::triggerHeldByRawModifiers() const {
  if (triggerGrabs_.empty()) return false;
  CGEventFlags held = 0;
  for (xcb_keycode_t k : rawModifiersDown_) held |= modifierFlagOfKeysym(keymap_.keysymOf(k));
  const uint16_t state = xStateOfFlags(held) & uint16_t(~(kXLock | kXNumLock));
  for (const auto& g : triggerGrabs_)
    if ((g.modifiers & state) == g.modifiers && g.modifiers) return true;
  return false;
}

std::vector<std::string> X11Session::takeNotices() { return std::exchange(notices_, {}); }

}  // namespace platform::x11
