// The X11 backend's watch over its own key combinations: who may hold one that cannot be grabbed,
// and whether the trigger, grabbed, still reaches this process. A window manager that binds the
// modifier alone (Super) takes the whole keyboard as it goes down, so the trigger's own grab never
// fires though it was granted; the keyboard's raw events, which every client may see, show it.
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>

#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

using namespace detail;

std::string X11Session::windowManagerName() {
  const Property check = reply(connection_, request(connection_, root_, ewmh_->c._NET_SUPPORTING_WM_CHECK, 1));
  const xcb_window_t wm = check.word();
  if (!wm) return {};
  const Property name = reply(connection_, request(connection_, wm, ewmh_->c._NET_WM_NAME, 32));
  return windowText(name.bytes());
}

std::string X11Session::takenMessage(CGKeyCode key, CGEventFlags modifiers, const std::string& remedy) {
  const std::string wm = windowManagerName();
  // X does not say who holds a grab; the window manager's own bindings are the usual holder.
  return describeXCombination(xStateOfFlags(modifiers), key) +
         " is already grabbed by another program (often the window manager's own shortcut" +
         (wm.empty() ? std::string() : "; the window manager here is " + wm) + "); free it there or " + remedy;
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
                         " was pressed but never reached kestrix: another program seems to take the key (" +
                         "a window manager that binds the modifier alone does" +
                         [&] {
                           const std::string wm = windowManagerName();
                           return wm.empty() ? std::string() : "; the window manager here is " + wm;
                         }() +
                         "); free it there or choose another switcher key");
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
