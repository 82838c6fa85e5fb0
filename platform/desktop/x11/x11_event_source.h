#pragma once
// An X11 session served by the main run loop: the owner's onEvents (which calls processEvents())
// runs when the connection's descriptor is readable, and also before the loop waits whenever
// events wait in this process. xcb reads the events that come while anyone on the main thread
// waits for a reply (drawing, reading the clients, a timer asking the server something) into its
// own queue; the descriptor no longer shows them, so without this they would wait for the next
// event from the server (a key released during a switch would not end it).
//
// Whatever changed in this process's windows is drawn before the loop waits, whichever source
// changed it: a timer, the settings file changed by another process, a reopen request. Only X
// events and the work queued behind them drew before, so a pane that followed such a change kept
// showing the old picture until something else made it draw.

#include <functional>

#include "platform/exec/executor.h"

namespace platform::x11 {

class X11Display;

class X11EventSource {
 public:
  // Registers with the executor's main loop; onEvents must call session.processEvents().
  X11EventSource(X11Display& session, Executor& executor, std::function<void()> onEvents);
  ~X11EventSource();
  X11EventSource(const X11EventSource&) = delete;
  X11EventSource& operator=(const X11EventSource&) = delete;

  // onEvents is not called again; idempotent.
  void remove();

 private:
  FdSource readable_;
  WaitObserver queued_;
};

}  // namespace platform::x11
