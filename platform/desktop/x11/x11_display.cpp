/*
 * Opens an X session for the program and installs its status items before handing back the desktop
 * and the session; names key combinations by turning modifier flags into an X state.
 */
#include "platform/desktop/x11/x11_display.h"

#include "platform/desktop/x11/x11_keys.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_status_item.h"

namespace platform::x11 {

Result<OpenedX11Display> openX11Display(const std::string& display) {
  auto opened = X11Session::open(display);
  if (!opened) return std::move(opened).error();
  auto* session = X11Session::of(**opened);
  installStatusItems(*session, display);
  return OpenedX11Display{*opened, session};
}

std::string describeCombination(CGEventFlags modifiers, CGKeyCode key) {
  // The flags become an X modifier state first, because the naming function takes X state.
  return describeXCombination(xStateOfFlags(modifiers), key);
}

}  // namespace platform::x11
