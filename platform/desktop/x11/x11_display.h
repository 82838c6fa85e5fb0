#pragma once
// What the program does with a live X session, in the interface's own vocabulary: serving its
// events, the switcher's trigger, what the user should hear of it, and letting it go. The session
// itself (x11_session.h) speaks xcb; this is all a caller outside the backend sees of it, beside
// the desktop the session keeps in step.
//
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/result.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/event.h"
#include "platform/desktop/image.h"

namespace platform::x11 {

class X11Display {
 public:
  // The connection's descriptor; the owner calls processEvents() when it is readable, and also
  // when eventsWaiting() (events read while waiting for a reply, which the descriptor no longer shows).
  virtual int fd() const = 0;
  // Handles every event the server sent, then delivers the queued key events through the taps.
  // False once the connection is lost.
  virtual bool processEvents() = 0;
  virtual bool eventsWaiting() = 0;
  virtual bool connectionLost() const = 0;

  // The switcher's trigger: the key with these modifier flags (and with Shift added, for going
  // backwards), in place of any trigger grabbed before. Fails, naming the combination and who may
  // hold it, when another program holds it.
  virtual Result<void> grabTrigger(CGKeyCode key, CGEventFlags modifiers) = 0;
  virtual void releaseTrigger() = 0;
  // Lets every grab go (the trigger, hot keys, the keyboard) and unmaps this process's windows.
  virtual void releaseGrabs() = 0;
  // What to tell the user when a combination cannot be grabbed, ending with the remedy.
  virtual std::string takenMessage(CGKeyCode key, CGEventFlags modifiers, const std::string& remedy) = 0;
  // What the session found out meanwhile that the user should hear (each said once).
  virtual std::vector<std::string> takeNotices() = 0;

  // Draws the panels whose views changed (after work that ran outside processEvents()).
  virtual void showPanels() = 0;
  // The whole screen as the server shows it, panels included.
  virtual std::optional<Image> screenshot() = 0;
  // Runs `draw`, a panel drawn ahead of the first switch and never shown, over the screen's pixels,
  // so the first switch finds ready what every switch reuses.
  virtual void drawAheadOfFirstPanel(const std::function<void()>& draw) = 0;

 protected:
  ~X11Display() = default;
};

// A session opened for the program: the desktop it keeps in step, and the session's own part.
struct OpenedX11Display {
  std::shared_ptr<Desktop> desktop;
  X11Display* display = nullptr;  // owned by the desktop, as its backend
};

// Connects to the display (empty: $DISPLAY), reads the session into a new desktop, and serves
// the program's status items on it (a StatusNotifierItem, else a tray icon). An error names the
// display when it cannot be opened.
Result<OpenedX11Display> openX11Display(const std::string& display);

// "Super+Tab" for messages: the key with these modifier flags as X names it.
std::string describeCombination(CGEventFlags modifiers, CGKeyCode key);

}  // namespace platform::x11
