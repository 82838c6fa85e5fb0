#pragma once
// Opening a web page in the user's browser. The request is recorded on the current desktop (an
// OpenURL action carrying the address); on the simulated desktop nothing else happens, on a real
// session (a desktop with a backend, or none at all) the address goes to xdg-open. The opener is
// started and left to run: the main loop reaps it when it ends, and never waits for it. Main
// thread only.

#include <string>

namespace platform {

// Only http and https addresses are opened; false for anything else or when xdg-open could not
// be started (either way one line in the system log says why).
bool openWebPage(const std::string& url);

}  // namespace platform
