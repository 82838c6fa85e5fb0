#pragma once
// SIGTERM, SIGINT and SIGHUP turned into a callback on the main run loop: the handler only writes the
// signal number to a pipe, and the loop's source reads it and runs the callback on the main
// thread, where the application's termination path may do anything it needs.

#include <functional>

namespace platform {

// Installs the handlers (replacing an earlier callback). The callback gets the signal number.
void installTerminationSignalHandler(std::function<void(int signal)> callback);
// Restores the default actions and stops watching; idempotent.
void removeTerminationSignalHandler();

}  // namespace platform
