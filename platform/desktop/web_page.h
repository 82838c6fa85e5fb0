#pragma once
// Opening a web page in the user's browser. The request is recorded on the current desktop (an
// OpenURL action carrying the address); on the simulated desktop nothing else happens, on a real
// session (a desktop with a backend, or none at all) the address goes to xdg-open. The opener is
// started and left to run: the main loop reaps it when it ends, and never waits for it. A link
// asked for again within a second is the same request (the opener already started takes it), and
// at most a few openers run at once. When there is no opener (xdg-open is missing, or finds no
// browser) the person at the screen is told in an alert, once a run. Main thread only.

#include <string>

namespace platform {

// Only http and https addresses are opened; false for anything else, when xdg-open could not be
// started or too many still run (one line in the system log says why). True for a link an opener
// was started for within the last second.
bool openWebPage(const std::string& url);

}  // namespace platform
