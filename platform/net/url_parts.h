#pragma once
// URL parsing and composition (RFC 3986, through libcurl's URL parser).

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct UrlParts {
  std::string scheme, user, password, host, port, path, query, fragment;
};

// nullopt when the text is not an absolute URL with a scheme and a host.
std::optional<UrlParts> parseUrl(const std::string& text);
// nullopt when the parts do not make a URL.
std::optional<std::string> composeUrl(const UrlParts& parts);
// Percent-encodes every byte that may not stand in a URL query as it is.
std::string percentEncodeQuery(const std::string& query);

}  // namespace platform
