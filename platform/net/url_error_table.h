#pragma once
// The one table from libcurl outcomes to URL-loading errors. Callers classify failures by these
// codes (cancelled, timed out, host not found, cannot connect, connection lost, TLS failures,
// bad server reply), so every curl result must land on one of them.

#include <string>

#include "platform/net/net_error.h"

namespace platform {

// The URL-loading error for a libcurl result code (an int so that callers need no curl header).
// `detail` is curl's own message for the transfer, appended to the description when present.
// `connected` tells whether a connection to the server had been made: curl reports a reply
// in no HTTP version it accepts as an unsupported protocol, which is then a bad server reply.
Error urlErrorForCurlCode(int curlCode, const std::string& detail = {}, bool connected = false);

}  // namespace platform
