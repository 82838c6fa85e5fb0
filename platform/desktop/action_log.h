#pragma once
// What was done to the desktop, in the order it happened: what transcripts print and tests read.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/event.h"

namespace platform {

class Desktop;

// One thing done to the desktop, in the order it happened.
struct DesktopAction {
  enum class Kind {
    Activate,         // pid, value = options
    SetFrontProcess,  // pid, value = options
    Hide,             // pid
    Unhide,           // pid
    Terminate,        // pid
    ForceTerminate,   // pid
    Reopen,           // pid
    PostToPid,        // pid, keyCode, flags, down
    KeyDelivered,     // pid (the frontmost application), keyCode, flags, down
    EventSwallowed,   // eventType, keyCode, flags
    WindowShown,      // a window of this process ordered front; text = its title
    WindowClosed,     // a window of this process ordered out
    SetAttribute,     // pid, text = "attribute" on the element
    PerformAction,    // pid, text = action
    DisplayProbe,     // value = display id, keyCode = options
    OpenURL,          // text = the file's path
    HotKey,           // a registered hot key took the key-down: keyCode, flags
    Beep,             // the alert sound
  };
  Kind kind;
  pid_t pid = 0;
  int64_t keyCode = 0;
  CGEventFlags flags = 0;
  bool down = false;
  uint64_t value = 0;
  std::string text;
};
std::string describe(const DesktopAction& action, const Desktop* desktop = nullptr);

class ActionLog {
 public:
  virtual const std::vector<DesktopAction>& actions() const = 0;
  // Empties the log and gives its memory back.
  virtual void clearActions() = 0;
  virtual void record(DesktopAction action) = 0;

 protected:
  ~ActionLog() = default;
};

}  // namespace platform
