#include "platform/desktop/x11/x11_event_source.h"

#include <poll.h>

#include <memory>

#include "platform/desktop/x11/x11_display.h"

namespace platform::x11 {

X11EventSource::X11EventSource(X11Display& session, Executor& executor, std::function<void()> onEvents) {
  auto serve = std::make_shared<std::function<void()>>(std::move(onEvents));
  readable_ = executor.addFdSource(session.fd(), POLLIN, [serve](short) { (*serve)(); });
  queued_ = executor.addBeforeWaitObserver([&session, serve]() -> RunLoop::WaitLimit {
    if (session.eventsWaiting()) {
      (*serve)();
      // Serving waits for replies too: what came meanwhile is served before the loop sleeps.
      if (session.eventsWaiting()) return std::chrono::milliseconds(0);
    }
    // Only windows whose views changed are drawn: a loop turn that changed nothing costs a walk
    // of the views.
    if (!session.connectionLost()) session.showPanels();
    return std::nullopt;
  });
}

X11EventSource::~X11EventSource() { remove(); }

void X11EventSource::remove() {
  readable_.remove();
  queued_.remove();
}

}  // namespace platform::x11
