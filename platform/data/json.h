#pragma once
// JSON for the whole project, through nlohmann-json.
//
// - The writer never escapes "/" (so no caller needs to rewrite "\/" afterwards, and none may:
//   on this writer such a rewrite would change string values that really contain "\/").
// - Where key order is fixed, build an nlohmann::ordered_json; keys come out in insertion order.
// - Invalid UTF-8 in a string never throws: the writer replaces it with U+FFFD, or, with
//   Utf8Policy::Fail, answers an error naming the problem. It never answers an empty text
//   for a value it could not write.
// - Value → JSON: bytes become base64 text, dates ISO 8601 UTC text with milliseconds
//   ("2024-05-01T12:00:00.123Z"), UInt an unsigned number. JSON → Value: integers become Int,
//   or UInt above the signed range; objects become dictionaries.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/data/result.h"
#include "platform/data/value.h"

namespace platform {

enum class Utf8Policy { Replace, Fail };

struct JsonWriteOptions {
  int indent = -1;         // -1: compact, one line
  bool asciiOnly = false;  // escape every non-ASCII character as \uXXXX
  Utf8Policy invalidUtf8 = Utf8Policy::Replace;
};

Result<std::string> writeJson(const nlohmann::json& json, const JsonWriteOptions& options = {});
Result<std::string> writeJson(const nlohmann::ordered_json& json, const JsonWriteOptions& options = {});
Result<std::string> writeJson(const Value& value, const JsonWriteOptions& options = {});

// Strict parsing (RFC 8259, UTF-8 checked); the error says where the text went wrong.
// Text nesting deeper than kMaxNestingDepth (200) levels is refused, and so is writing a value
// that nests deeper, each with an error of code DataErrorCode::TooDeep.
Result<nlohmann::json> parseJson(std::string_view text);
Result<nlohmann::ordered_json> parseOrderedJson(std::string_view text);
Result<Value> parseJsonValue(std::string_view text);

nlohmann::json toJson(const Value& value);
nlohmann::ordered_json toOrderedJson(const Value& value);
Value fromJson(const nlohmann::json& json);
Value fromJson(const nlohmann::ordered_json& json);

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC, and back (exact to the millisecond). Parsing also takes
// other fractions and a "+HH:MM" offset; a date outside what Date holds (1677-2262) is refused.
std::string iso8601Milliseconds(Date date);
Result<Date> parseIso8601(std::string_view text);

}  // namespace platform

namespace platform {

// The readable part of an error from the JSON library: its message without the library's
// "[json.exception.<kind>.<id>] " prefix, e.g. "parse error at line 1, column 3: syntax error
// while parsing value - unexpected end of input; expected '[', '{', or a literal". For messages
// shown to a person (a file name and this text).
std::string jsonErrorText(const std::exception& error);

// What is wrong with a text parseJson() refused, without the "malformed JSON: " lead, for
// messages that name the text's source themselves: "FILE: not valid JSON: <this>".
std::string jsonParseProblem(const Error& error);

}  // namespace platform
