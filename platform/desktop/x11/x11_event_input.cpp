// The X11 backend's input: X key events made into the core's events and queued for the taps, the
// active keyboard grab that a switch holds (asked as its key comes in, taken once the panel is
// placed), and KeyRouting: keys passed on to the focused client or posted to one process, the
// switch's start and end, and the bell.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"
#include "platform/desktop/x11/x11_shm.h"
#include "platform/desktop/x11/x11_switch_trace.h"

namespace platform::x11 {

using namespace detail;

// ----- Keys in

void X11Session::handleKey(bool press, xcb_keycode_t keycode, uint16_t state, xcb_timestamp_t time) {
  auto d = desktop_.lock();
  if (!d) return;
  // A grabbed key can start a switch, which begins from the application in front. The window
  // manager's notice of its last activation may still be on its way (or was read while the
  // property still held the window before), so the active window is asked for afresh.
  if (press && watchingRaw_ && isTrigger(keycode, state)) {
    // The trigger reaches this process: nothing takes it first.
    watchTriggerDelivery(false);
  }
  // The grab a key before this one asked holds first: its answer tells which modifiers were down
  // before this key.
  takeGrabAtKey();
  if (press && !keyboardGrabbed_) {
    // The trigger starts a switch, and the switch owns the keyboard from here to its end, panel
    // or not: without it the modifier's release would go to another client and the switch would
    // never end. A panel this key brings up asks whether a compositing manager runs, and reads
    // what lies behind it. All of them are only sent here; their answers are taken when the panel
    // is placed, so their one trip to the server overlaps building the switch. The active window
    // needs no question: the window manager's notices of it come before the key's own event.
    if (isTrigger(keycode, state)) grabAtKey_ = askKeyboardGrab();
    forgetAskedAtKey();
    if (!anyPanelUp()) {
      compositedAtKey_ = askComposited();
      // Under a compositing manager the panel shows what is behind through its own transparency.
      if (lastPanelArea_ && !switchComposited_ &&
          shm_->askRead(root_, lastPanelArea_->x, lastPanelArea_->y, lastPanelArea_->w, lastPanelArea_->h))
        backdropAtKey_ = lastPanelArea_;
    }
    xcb_flush(connection_);
    switch_trace::mark("asked");
  }
  if (dirty_) {
    sync();
    switch_trace::mark("keySync");
  }
  lastTime_ = time;
  const uint32_t keysym = keymap_.keysymOf(keycode);
  const CGEventFlags modifier = modifierFlagOfKeysym(keysym);
  lockFlags_ = (state & kXLock) ? kCGEventFlagMaskAlphaShift : 0;
  CGEvent event;
  // By the key's place: the panel's keys are where they are on a US keyboard, whatever the layout.
  const auto key = keymap_.virtualKeyOf(keycode);
  if (modifier && modifier != kCGEventFlagMaskAlphaShift) {
    // Left and right keys of a modifier both count: it is held while either is down.
    if (press)
      keysDown_.insert(keycode);
    else
      keysDown_.erase(keycode);
    CGEventFlags flags = lockFlags_;
    for (xcb_keycode_t k : keysDown_) flags |= modifierFlagOfKeysym(keymap_.keysymOf(k));
    event = CGEvent::flagsChanged(flags, key.value_or(0));
  } else {
    if (!key) {
      // A key the interface has no code for: nobody here can want it.
      lastKey_ = {keycode, state, press};
      takeGrabAtKey();
      passKeyOn(CGEvent::keyboard(0xFFFF, press, flagsOfXState(state)));
      return;
    }
    event = CGEvent::keyboard(*key, press, flagsOfXState(state));
    // The modifiers of a grabbed key were pressed while other clients had the keyboard: the taps
    // hear of them first, as they would have had they seen them go down.
    if (event.flags() != reportedFlags_) {
      reportedFlags_ = event.flags();
      d->input().postEvent(CGEvent::flagsChanged(reportedFlags_));
    }
  }
  if (event.type() == kCGEventFlagsChanged) reportedFlags_ = event.flags();
  lastKey_ = {keycode, state, press};
  d->input().postEvent(event);
  // The modifiers as the grab found them come after the key (posted when its answer is taken): a
  // modifier let go before the grab held (its release went to another client) ends the switch
  // this key starts, before its panel is ever mapped.
}

// ----- The keyboard grab

std::optional<X11Session::KeyboardGrab> X11Session::askKeyboardGrab() {
  if (keyboardGrabbed_ || grabAtKey_) return std::nullopt;
  // The modifiers as they are once the grab holds (the server answers in order): a fast tap may
  // have released them before. Both questions go in one trip.
  return KeyboardGrab{
      xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      xcb_query_keymap(connection_)};
}

void X11Session::takeKeyboardGrab(const KeyboardGrab& asked) {
  auto* r = xcb_grab_keyboard_reply(connection_, asked.grab, nullptr);
  keyboardGrabbed_ = r && r->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(r);
  auto* keys = xcb_query_keymap_reply(connection_, asked.keymap, nullptr);
  if (!keys) return;
  uint8_t down[32];
  std::memcpy(down, keys->keys, sizeof down);
  std::free(keys);
  keysDown_.clear();
  for (unsigned kc = 8; kc < 256; ++kc)
    if ((down[kc / 8] & (1u << (kc % 8))) && modifierFlagOfKeysym(keymap_.keysymOf(uint8_t(kc))) &&
        modifierFlagOfKeysym(keymap_.keysymOf(uint8_t(kc))) != kCGEventFlagMaskAlphaShift)
      keysDown_.insert(uint8_t(kc));
  constexpr CGEventFlags held = kCGEventFlagMaskCommand | kCGEventFlagMaskAlternate | kCGEventFlagMaskControl;
  const CGEventFlags now = keymap_.flagsOfKeysDown(down);
  if ((now & held) != (reportedFlags_ & held)) {
    reportedFlags_ = now | lockFlags_;
    if (auto d = desktop_.lock()) d->input().postEvent(CGEvent::flagsChanged(reportedFlags_));
  }
}

void X11Session::takeGrabAtKey() {
  if (!grabAtKey_) return;
  const KeyboardGrab asked = *grabAtKey_;
  grabAtKey_.reset();
  takeKeyboardGrab(asked);
}

void X11Session::forgetAskedAtKey() {
  if (compositedAtKey_ && compositedAtKey_->sequence) xcb_discard_reply(connection_, compositedAtKey_->sequence);
  compositedAtKey_.reset();
  // The pixels stay asked in the shared segment, whose next use waits for them.
  backdropAtKey_.reset();
}

void X11Session::ungrabKeyboard() {
  takeGrabAtKey();
  if (!keyboardGrabbed_) return;
  xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
  keyboardGrabbed_ = false;
  keysDown_.clear();
  holdKeyboardAgain();
  xcb_flush(connection_);
}

// ----- KeyRouting

void X11Session::switchInProgressChanged(bool inProgress) {
  if (connectionLost()) return;
  if (inProgress) {
    // Started by other means than the trigger's own key (which took the keyboard as it came).
    if (auto grab = askKeyboardGrab()) takeKeyboardGrab(*grab);
  } else if (!anyPanelUp()) {
    ungrabKeyboard();
  }
}

void X11Session::sendKey(xcb_window_t window, bool press, xcb_keycode_t keycode, uint16_t state) {
  xcb_key_press_event_t e{};
  e.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
  e.detail = keycode;
  e.time = timestamp();
  e.root = root_;
  e.event = window;
  e.same_screen = 1;
  e.state = state;
  xcb_send_event(connection_, 0, window, press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                 reinterpret_cast<const char*>(&e));
}

void X11Session::passKeyOn(const CGEvent& event) {
  const bool press = event.type() == kCGEventKeyDown;
  // Outside a switch, keys reach this process only through its own grabs: they are its own.
  // A release goes on only when its press did, so no client sees a release without a press.
  if (!keyboardGrabbed_) return;
  if (!press && !passedOn_.count(lastKey_.keycode)) return;
  const auto key = static_cast<CGKeyCode>(event.integerValueField(kCGKeyboardEventKeycode));
  xcb_keycode_t keycode = lastKey_.keycode;
  uint16_t state = lastKey_.state;
  if (keymap_.virtualKeyOf(keycode).value_or(0xFFFF) != key && key != 0xFFFF) {
    const auto codes = keymap_.keycodesOf(key);
    if (codes.empty()) return;
    keycode = codes.front();
    state = xStateOfFlags(event.flags());
  }
  auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  if (!focus) return;
  const xcb_window_t to = focus->focus;
  std::free(focus);
  if (to == XCB_NONE || to == XCB_INPUT_FOCUS_POINTER_ROOT || to == root_) return;
  if (press)
    passedOn_.insert(keycode);
  else
    passedOn_.erase(keycode);
  sendKey(to, press, keycode, state);
}

void X11Session::postKeyToPid(pid_t pid, const CGEvent& event) {
  const xcb_window_t to = topWindowOf(pid);
  const auto codes = keymap_.keycodesOf(static_cast<CGKeyCode>(event.integerValueField(kCGKeyboardEventKeycode)));
  if (!to || codes.empty()) return;
  sendKey(to, event.type() == kCGEventKeyDown, codes.front(), xStateOfFlags(event.flags()));
  xcb_flush(connection_);
}

std::optional<std::string> X11Session::keyCapText(CGKeyCode key) {
  if (lost_) return std::nullopt;
  if (const auto layout = keymap_.asciiCapableLayout(connection_)) {
    const auto keycodes = keymap_.keycodesOf(key);
    if (keycodes.empty()) return std::nullopt;
    return layout->textOfKeycode(keycodes.front());
  }
  // A keymap with no Latin layout at all (Russian alone): the standard US layout names the keys,
  // as systems keep one Latin layout beside the others for shortcuts.
  static const auto us = KeyboardLayout::named("us");
  return us ? us->translate(key) : std::nullopt;
}

void X11Session::beep() {
  if (lost_) return;
  // The bell at the volume the user set for it (0: the base volume, neither louder nor softer).
  xcb_bell(connection_, 0);
  xcb_flush(connection_);
}

}  // namespace platform::x11
