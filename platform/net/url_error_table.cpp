/*
 * Maps a libcurl result code to a URL-loading Error. entryFor picks a code and a fixed description
 * from a switch. urlErrorForCurlCode then adjusts one case by whether a connection was made,
 * appends curl's own message and records the raw curl code in the error's info under "curlCode".
 * Any code not listed falls to kUnknown, so each result lands on some URL error code.
 */
#include "platform/net/url_error_table.h"

#include <curl/curl.h>

namespace platform {
namespace {

struct Entry {
  std::int64_t code;
  const char* description;
};

// Several curl codes share one entry through case fall-through. The default keeps unlisted codes,
// such as CURLE_OUT_OF_MEMORY, on kUnknown rather than leaving them unmapped.
Entry entryFor(CURLcode code) {
  using namespace url_error;
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: return {kCancelled, "cancelled"};
    case CURLE_OPERATION_TIMEDOUT: return {kTimedOut, "The request timed out."};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {kCannotFindHost, "A server with the specified hostname could not be found."};
    case CURLE_COULDNT_CONNECT: return {kCannotConnectToHost, "Could not connect to the server."};
    // The peer went away in the middle of an exchange (reset, closed before or during the reply).
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return {kNetworkConnectionLost, "The network connection was lost."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3: return {kBadServerResponse, "The server returned a bad response."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
      return {kSecureConnectionFailed,
              "An SSL error has occurred and a secure connection to "
              "the server cannot be made."};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return {kServerCertificateUntrusted, "The certificate for this server is invalid."};
    case CURLE_SSL_CERTPROBLEM: return {kClientCertificateRejected, "The server did not accept the certificate."};
    case CURLE_URL_MALFORMAT: return {kBadURL, "bad URL"};
    case CURLE_UNSUPPORTED_PROTOCOL: return {kUnsupportedURL, "unsupported URL"};
    case CURLE_TOO_MANY_REDIRECTS: return {kHTTPTooManyRedirects, "too many HTTP redirects"};
    default: return {kUnknown, "unknown error"};
  }
}

}  // namespace

Error urlErrorForCurlCode(int curlCode, const std::string& detail, bool connected) {
  Entry e = entryFor(static_cast<CURLcode>(curlCode));
  // Once a connection existed, an unsupported-protocol result comes from a reply curl could not
  // read, not from the URL's scheme, so it is reported as a bad server reply instead of
  // kUnsupportedURL.
  if (curlCode == CURLE_UNSUPPORTED_PROTOCOL && connected)
    e = {url_error::kBadServerResponse, "The server returned a bad response."};
  std::string description = e.description;
  // Example: detail "Connection refused" gives "Could not connect to the server. (Connection
  // refused)"; an empty detail leaves the fixed text as it is.
  if (!detail.empty()) description += " (" + detail + ")";
  ValueDictionary info;
  // The curl code is kept beside the mapped code, since several curl codes share each URL error
  // code.
  info["curlCode"] = Value(static_cast<std::int64_t>(curlCode));
  return Error(kURLErrorDomain, e.code, std::move(description), std::move(info));
}

}  // namespace platform
