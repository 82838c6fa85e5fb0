// String formatting helpers of the telemetry runtime.
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/crypto/sha256.h"
#include "platform/data/json.h"
#include "platform/text/regex.h"
#include "platform/text/utf16.h"

namespace {

constexpr std::string_view kAppSecretPrefix = "appsecret=";
constexpr std::string_view kTargetPrefix = "target=";

// Splits at every ';' and keeps empty parts: "a;;b;" gives "a", "", "b", "", because the text
// after the last ';' is pushed even when it is empty.
std::vector<std::string> splitAtSemicolons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(';', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string eraseAll(std::string text, std::string_view word) {
  // After each erase the search starts again at the same index, so text closed up by a removal is
  // scanned again; "target=target=X" becomes "X".
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    text.erase(at, word.size());
  }
  return text;
}

// The first part that is (or is not) a target part, with its marker words removed, skipping
// parts that leave nothing.
std::optional<std::string> firstPart(const std::optional<std::string>& secretString, bool target) {
  if (!secretString) return std::nullopt;
  for (const std::string& part : splitAtSemicolons(*secretString)) {
    if (part.empty()) continue;
    // A part counts as a target part if it contains "target=" anywhere, not only at its start; "
    // target=T3" keeps its leading space after erasing and yields " T3".
    bool isTarget = part.find(kTargetPrefix) != std::string::npos;
    if (isTarget != target) continue;
    // Non-target parts have only "appsecret=" erased, so a bare secret with no marker comes
    // through unchanged. A part that erases to nothing, as in "appsecret=;S2", is skipped and "S2"
    // is used.
    std::string value = eraseAll(part, target ? kTargetPrefix : kAppSecretPrefix);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string BCUtility::sha256(const std::string& text) { return platform::sha256Hex(text); }

std::optional<std::string> BCUtility::appSecretFrom(const std::optional<std::string>& secretString) {
  return firstPart(secretString, false);
}

std::optional<std::string> BCUtility::transmissionTargetTokenFrom(const std::optional<std::string>& secretString) {
  return firstPart(secretString, true);
}

std::optional<std::string> BCUtility::targetKeyFromTargetToken(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  // With no '-', find gives npos and substr keeps the whole token. "abc-def" gives "abc", while
  // "-x" gives "" and therefore nullopt.
  std::string key = token->substr(0, token->find('-'));
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<std::string> BCUtility::iKeyFromTargetToken(const std::optional<std::string>& token) {
  std::optional<std::string> key = targetKeyFromTargetToken(token);
  if (!key) return std::nullopt;
  // The prefix is added to the target key: "T1-x" becomes "o:T1".
  return "o:" + *key;
}

std::optional<std::string> BCUtility::prettyPrintJson(const std::optional<BCData>& data) {
  if (!data) return std::nullopt;
  // Logged bodies may be anything; text that is not valid UTF-8 is shown with replacement
  // characters rather than dropped.
  std::string text =
      platform::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  // If the text is not a JSON object or array, the sanitised text itself is returned, so data that
  // is present always yields a string.
  return prettyPrintJsonText(text).value_or(text);
}

std::optional<std::string> BCUtility::prettyPrintJsonText(std::string_view text,
                                                          const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto json = platform::parseOrderedJson(text);
  // Only containers count as JSON here; a bare scalar is shown as it came.
  if (!json || !json->is_structured()) return std::nullopt;
  // The edit runs on the parsed tree before it is written, so it can change members before they
  // are printed.
  if (edit) edit(*json);
  // The writer never escapes "/", so there is no "\/" to undo.
  auto pretty = platform::writeJson(*json, {.indent = 2});
  if (!pretty) return std::nullopt;
  return std::move(pretty.value());
}

std::optional<std::string> BCUtility::obfuscateString(const std::optional<std::string>& string,
                                                      const std::string& pattern,
                                                      const std::string& replacementTemplate) {
  if (!string) return std::nullopt;
  auto replaced = platform::regexReplaceAll(*string, pattern, replacementTemplate, true);
  // If the pattern cannot be used, the error is logged and the answer is nullopt, not the
  // unchanged input.
  if (!replaced) {
    BCLogError(kBCLogTag,
               "Couldn't create regular expression with pattern\"" + pattern + "\": " + replaced.errorMessage());
    return std::nullopt;
  }
  return std::move(replaced).value();
}
