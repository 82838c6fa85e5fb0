#pragma once
// Opening a web page in the user's browser. On the simulated desktop the request is recorded
// (an OpenURL action carrying the address) and no browser starts; without a simulated desktop
// the address goes to xdg-open.

#include <string>

namespace platform {

// Only http and https addresses are opened; false for anything else or when nothing took it.
bool openWebPage(const std::string& url);

}  // namespace platform
