/*
 * Status and error classification is plain comparison. Masking works on logged text: JSON bodies
 * are parsed and every secret-named scalar member replaced, other text falls back to a regular
 * expression, and single secrets are starred up to their last eight characters.
 */
#include "Beacon/Internals/Network/BCHttpUtil.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/data/json.h"

namespace {

bool isSecretKey(std::string key) {
  // Lowercased copy, so "refreshToken" and "ACCESS_TOKEN" both contain "token".
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key.find("token") != std::string::npos || key == "redirect_uri";
}

void maskJson(nlohmann::ordered_json& json) {
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      // Only scalars are masked; objects and arrays under a secret key are walked so their own
      // members are judged by key, and null stays null.
      if (isSecretKey(it.key()) && !it.value().is_structured() && !it.value().is_null())
        it.value() = "***";
      else
        maskJson(it.value());
    }
  } else if (json.is_array()) {
    for (auto& element : json) maskJson(element);
  }
}

// Number of code points; secrets are compared by characters, not bytes.
std::vector<std::size_t> codePointStarts(const std::string& s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

}  // namespace

bool BCHttpUtil::isRecoverableError(std::int64_t statusCode) {
  // Example: 404 and 499 are not recoverable, 500 and 503 are.
  return statusCode == 0 || statusCode == 408 || statusCode == 429 || statusCode > 499;
}

bool BCHttpUtil::isSuccessStatusCode(std::int64_t statusCode) { return statusCode >= 200 && statusCode <= 299; }

bool BCHttpUtil::isNoInternetConnectionError(const std::optional<platform::Error>& error) {
  return error && error->domain == platform::kURLErrorDomain &&
         (error->code == platform::url_error::kNotConnectedToInternet ||
          error->code == platform::url_error::kNetworkConnectionLost);
}

bool BCHttpUtil::isSSLConnectionError(const std::optional<platform::Error>& error) {
  return error && error->domain == platform::kURLErrorDomain && error->code >= -2000 && error->code <= -1200;
}

std::string BCHttpUtil::hideSecret(const std::string& secret) {
  auto starts = codePointStarts(secret);
  const std::size_t visible = 8;
  // Example: ten characters "abcdefghij" give "**cdefghij"; "abc" gives "***".
  if (starts.size() <= visible) return std::string(starts.size(), '*');
  std::size_t keepFrom = starts[starts.size() - visible];
  return std::string(starts.size() - visible, '*') + secret.substr(keepFrom);
}

std::string BCHttpUtil::hideAuthToken(const std::string& token) {
  std::istringstream in(token);
  std::vector<std::string> pieces;
  // Splits on whitespace; an empty token or a single word gives "***", and with three or more
  // words only the first is kept.
  for (std::string piece; in >> piece;) pieces.push_back(piece);
  if (pieces.size() <= 1) return "***";
  return pieces[0] + " ***";
}

std::string BCHttpUtil::hideSecretsInPayload(const std::string& payload) {
  if (auto pretty = BCUtility::prettyPrintJsonText(payload, maskJson)) return *pretty;
  // Not JSON: mask what looks like a secret member, escaped quotes inside the value included.
  auto masked = BCUtility::obfuscateString(
      payload, R"X("([A-Za-z0-9_\-]*token|redirect_uri)"\s*:\s*"(?:[^"\\]|\\.)*")X", R"("$1" : "***")");
  return masked.value_or(std::string());
}
