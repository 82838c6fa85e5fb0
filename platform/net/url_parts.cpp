/*
 * Splits and builds URLs through libcurl's URL handle. parseUrl hands the text to one handle and
 * reads each part back. composeUrl sets each part on a fresh handle and reads the whole URL out.
 * percentEncodeQuery escapes a query with percentEncoded while keeping the characters a query may
 * hold as they are.
 */
#include "platform/net/url_parts.h"

#include <curl/curl.h>

#include "platform/text/percent_encoding.h"

namespace platform {
namespace {

// Owns one CURLU for the length of a call. get turns a missing or failed part into an empty
// string, and set clears a part when given an empty string, so an empty UrlParts field stands for
// an absent part in both directions.
struct Handle {
  CURLU* url = curl_url();
  ~Handle() { curl_url_cleanup(url); }
  std::string get(CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
    std::string out = value;
    curl_free(value);
    return out;
  }
  bool set(CURLUPart part, const std::string& value) {
    return curl_url_set(url, part, value.empty() ? nullptr : value.c_str(), 0) == CURLUE_OK;
  }
};

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& text) {
  Handle h;
  if (!h.url || curl_url_set(h.url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts{h.get(CURLUPART_SCHEME), h.get(CURLUPART_USER), h.get(CURLUPART_PASSWORD), h.get(CURLUPART_HOST),
                 h.get(CURLUPART_PORT),   h.get(CURLUPART_PATH), h.get(CURLUPART_QUERY),    h.get(CURLUPART_FRAGMENT)};
  // A parse that yields no scheme or no host is refused, so callers only get absolute URLs that
  // name a host.
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> composeUrl(const UrlParts& parts) {
  Handle h;
  // Scheme and host go first; a failure on any set gives nullopt rather than a partly built URL.
  if (!h.url || !h.set(CURLUPART_SCHEME, parts.scheme) || !h.set(CURLUPART_HOST, parts.host)) return std::nullopt;
  if (!h.set(CURLUPART_USER, parts.user) || !h.set(CURLUPART_PASSWORD, parts.password) ||
      !h.set(CURLUPART_PORT, parts.port) || !h.set(CURLUPART_PATH, parts.path) ||
      !h.set(CURLUPART_QUERY, parts.query) || !h.set(CURLUPART_FRAGMENT, parts.fragment))
    return std::nullopt;
  std::string out = h.get(CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// Example: "a=1&b=x y/z?" keeps = & / ? and becomes "a=1&b=x%20y/z?"; bytes outside the unreserved
// set and this list are escaped.
std::string percentEncodeQuery(const std::string& query) { return percentEncoded(query, "!$&'()*+,;=:@/?"); }

}  // namespace platform
