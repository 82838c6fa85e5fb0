#pragma once
// Input: the key-event tap that sees every key first, events posted at the hardware level or to
// one process, the switch that holds the keyboard, and the alert sound for refused input.
//
// Callers use EventInput; a backend carries the keys on through KeyRouting.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/event.h"
#include "platform/desktop/key_text.h"

namespace platform {

// The key-event tap (a CFMachPort in the original interface).
using CGEventTapProxy = void*;
using CGEventTapCallBack = std::function<CGEvent*(CGEventTapProxy, CGEventType, CGEvent*, void*)>;

class EventTap {
 public:
  bool isEnabled() const { return enabled_ && valid_; }
  void setEnabled(bool on) { enabled_ = on; }
  bool isValid() const { return valid_; }
  void invalidate() { valid_ = false; }

 private:
  friend class Desktop;
  EventTap(CGEventMask mask, CGEventTapCallBack cb, void* info)
      : mask_(mask), callback_(std::move(cb)), userInfo_(info) {}
  CGEventMask mask_;
  CGEventTapCallBack callback_;
  void* userInfo_;
  bool enabled_ = false;
  bool valid_ = true;
};
using EventTapRef = std::shared_ptr<EventTap>;

class EventInput {
 public:
  // Fails (none) when the process is not trusted for accessibility, as the real call does.
  virtual EventTapRef createEventTap(CGEventTapLocation location, CGEventTapPlacement placement,
                                     CGEventTapOptions options, CGEventMask mask, CGEventTapCallBack callback,
                                     void* userInfo) = 0;
  // Queues an event at the hardware level; any thread. The run-loop source of the taps (see
  // eventSourceFd) or dispatchPendingEvents() delivers it.
  virtual void postEvent(const CGEvent& event) = 0;
  // Delivers every queued event: through the enabled taps (newest first), then to its target.
  virtual size_t dispatchPendingEvents() = 0;
  // postEvent + dispatchPendingEvents, for tests and scripted input on the main thread.
  virtual void sendEvent(const CGEvent& event) = 0;
  virtual size_t pendingEventCount() const = 0;
  // Readable whenever events wait; what a run loop watches to serve the taps.
  virtual int eventSourceFd() const = 0;
  // The system disables every tap (a slow callback): each is told with the given type.
  virtual void disableTaps(CGEventType reason) = 0;
  // Posts a keyboard event to one process (CGEventPostToPid); recorded, not routed.
  virtual void postEventToPid(pid_t pid, const CGEvent& event) = 0;
  // A switch is in progress, from its first key to its end: its keys belong to it whether or not
  // a panel shows, so a backend keeps the keyboard for it until it ends (and lets it go then).
  virtual void setSwitchInProgress(bool inProgress) = 0;
  virtual bool switchInProgress() const = 0;
  // Whether the process may watch and post input (accessibility trust).
  virtual bool isProcessTrusted() const = 0;
  // How shortcuts are named to the users of this desktop.
  virtual KeyTextStyle keyTextStyle() const = 0;
  // The text the key at this place types on the desktop's current ASCII-capable keyboard layout,
  // without modifiers, dead keys off (what its cap shows): the layout in force when it types
  // Latin letters, else the Latin one the user had last. None when there is no layout data or no
  // key at that place; empty when the key types nothing.
  virtual std::optional<std::string> keyCapText(CGKeyCode key) const = 0;
  // The alert sound, when the user's input was refused (recorded).
  virtual void beep() = 0;

 protected:
  ~EventInput() = default;
};

// What a backend does with keys the taps let through or that are posted to one process.
class KeyRouting {
 public:
  // A keyboard event for one process (its focused window).
  virtual void postKeyToPid(pid_t pid, const CGEvent& event) = 0;
  // A key event that went through the taps unswallowed: it goes on to the focused client.
  virtual void passKeyOn(const CGEvent& event) = 0;
  // A switch began or ended (EventInput::setSwitchInProgress): the keyboard belongs to it until
  // its end, whether or not a panel showed.
  virtual void switchInProgressChanged(bool inProgress) = 0;
  virtual KeyTextStyle keyTextStyle() const = 0;
  // EventInput::keyCapText, as the windowing system's keyboard says.
  virtual std::optional<std::string> keyCapText(CGKeyCode key) = 0;
  // The system's alert sound.
  virtual void beep() = 0;

 protected:
  ~KeyRouting() = default;
};

}  // namespace platform
