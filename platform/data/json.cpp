/*
 * Converts between Value trees, nlohmann JSON (plain and key-ordered) and JSON text, and between
 * dates and ISO 8601 text. Going to JSON, bytes become base64 text and dates become ISO 8601
 * strings, so fromJson gives those back as strings, not as bytes or dates. Writing and parsing
 * both refuse nesting past kMaxNestingDepth before handing work to nlohmann: text is first scanned
 * for brackets, and trees are first walked. Every parse refusal's description begins with
 * kMalformedJson, which jsonParseProblem strips again, and jsonErrorText shortens nlohmann's
 * exception text.
 */
#include "platform/data/json.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace platform {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes have no JSON form of their own; they travel as standard base64 text.
std::string base64(const Bytes& bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Only whole three-byte groups; the test i + 2 < size stops before a tail of one or two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The group's 24 bits are read as four 6-bit indexes, from the top down.
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(n >> s) & 63]);
  }
  // A one-byte tail gives two characters and two '=' pads, and a two-byte tail gives three
  // characters and one pad; 4 bytes leave the loop at i = 3 and end as 8 characters.
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = bytes[i] << 16;
    out += {kBase64Alphabet[(n >> 18) & 63], kBase64Alphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kBase64Alphabet[(n >> 18) & 63], kBase64Alphabet[(n >> 12) & 63], kBase64Alphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// Recurses once per nesting level with no depth check of its own, which is why writeJson checks
// the Value's depth first.
template <typename Json>
Json toJsonT(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return *value.asBool();
    case Value::Kind::Int: return *value.asInt();
    case Value::Kind::UInt: return *value.asUInt();
    case Value::Kind::Double: return *value.asDouble();
    case Value::Kind::String: return *value.asString();
    case Value::Kind::Bytes: return base64(*value.asBytes());
    case Value::Kind::Date: return iso8601Milliseconds(*value.asDate());
    case Value::Kind::Array: {
      Json list = Json::array();
      for (const auto& element : *value.asArray()) list.push_back(toJsonT<Json>(element));
      return list;
    }
    case Value::Kind::Dictionary: {
      Json object = Json::object();
      for (const auto& [k, v] : *value.asDictionary()) object[k] = toJsonT<Json>(v);
      return object;
    }
  }
  // Only a kind not listed above reaches here, and it becomes null.
  return nullptr;
}

// Binary values, which JSON text never produces, become Bytes; types not listed, such as
// discarded, become null.
template <typename Json>
Value fromJsonT(const Json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(json.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(json.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = json.template get<std::uint64_t>();
      // Unsigned numbers that fit an int64 become Int: 5 becomes Int, while 9223372036854775808
      // (2^63) stays UInt.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case nlohmann::json::value_t::number_float: return Value(json.template get<double>());
    case nlohmann::json::value_t::string: return Value(json.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: return Value(Bytes(json.get_binary().begin(), json.get_binary().end()));
    case nlohmann::json::value_t::array: {
      ValueArray list;
      list.reserve(json.size());
      for (const auto& element : json) list.push_back(fromJsonT(element));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueDictionary map;
      for (const auto& [k, v] : json.items()) map.emplace(k, fromJsonT(v));
      return Value(std::move(map));
    }
    default: return Value();
  }
}

// How every refusal of a text begins; jsonParseProblem() takes it off again.
const std::string kMalformedJson = "malformed JSON: ";

// Nesting depth of JSON text, counted without parsing it: brackets outside strings.
// Answers the byte offset where the text first nests deeper than the limit, or npos.
std::size_t firstTooDeepOffset(std::string_view text, int limit) {
  // Counts opening brackets outside strings. Inside a string, a backslash skips the next
  // character, so an escaped quote does not end the string. With limit 2, the text "[[[" returns
  // 2, the offset of the third bracket.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      // Brackets are counted, not matched; mismatched text is left for the parser to refuse.
      --depth;
    }
  }
  return std::string_view::npos;
}

template <typename Json>
bool jsonNestsDeeperThan(const Json& json, int limit) {
  // Scalars never count, and a container reached with limit 0 is one level too deep. With limit 1,
  // [1] passes, but [[1]] is too deep because its inner array is met with limit 0.
  if (!json.is_structured()) return false;
  if (limit <= 0) return true;
  for (const auto& element : json)
    if (jsonNestsDeeperThan(element, limit - 1)) return true;
  return false;
}

Error tooDeepToWrite() {
  return dataError("cannot write JSON: it nests deeper than " + std::to_string(kMaxNestingDepth) + " levels",
                   DataErrorCode::TooDeep);
}

template <typename Json>
Result<std::string> writeJsonT(const Json& json, const JsonWriteOptions& options) {
  // Refused here with TooDeep rather than left to dump.
  if (jsonNestsDeeperThan(json, kMaxNestingDepth)) return tooDeepToWrite();
  // Fail makes nlohmann throw on invalid UTF-8, which is caught below as Unencodable; otherwise
  // invalid bytes are replaced with U+FFFD.
  const auto handler = options.invalidUtf8 == Utf8Policy::Fail ? nlohmann::json::error_handler_t::strict
                                                               : nlohmann::json::error_handler_t::replace;
  try {
    return json.dump(options.indent, ' ', options.asciiOnly, handler);
  } catch (const nlohmann::json::exception& e) {
    return dataError(std::string("cannot write JSON: ") + e.what(), DataErrorCode::Unencodable);
  }
}

template <typename Json>
Result<Json> parseJsonT(std::string_view text) {
  // The text is scanned before nlohmann parses it, so too-deep input is refused with its byte
  // offset and the TooDeep code and never reaches the parser.
  if (auto offset = firstTooDeepOffset(text, kMaxNestingDepth); offset != std::string_view::npos)
    return dataError(kMalformedJson + "it nests deeper than " + std::to_string(kMaxNestingDepth) + " levels at byte " +
                         std::to_string(offset),
                     DataErrorCode::TooDeep);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Every refusal begins with kMalformedJson, so jsonParseProblem can recover the bare problem.
    return dataError(kMalformedJson + jsonErrorText(e));
  }
}

}  // namespace

Result<std::string> writeJson(const nlohmann::json& json, const JsonWriteOptions& options) {
  return writeJsonT(json, options);
}

Result<std::string> writeJson(const nlohmann::ordered_json& json, const JsonWriteOptions& options) {
  return writeJsonT(json, options);
}

Result<std::string> writeJson(const Value& value, const JsonWriteOptions& options) {
  // The Value is checked on its own because toJson recurses through it before writeJsonT checks
  // the converted tree.
  if (nestsDeeperThan(value, kMaxNestingDepth)) return tooDeepToWrite();
  return writeJsonT(toJson(value), options);
}

Result<nlohmann::json> parseJson(std::string_view text) { return parseJsonT<nlohmann::json>(text); }

// ordered_json keeps object keys in their text order, whereas nlohmann::json sorts them.
Result<nlohmann::ordered_json> parseOrderedJson(std::string_view text) {
  return parseJsonT<nlohmann::ordered_json>(text);
}

Result<Value> parseJsonValue(std::string_view text) {
  auto json = parseJson(text);
  // A parse error passes through unchanged.
  if (!json) return json.error();
  return fromJson(*json);
}

nlohmann::json toJson(const Value& value) { return toJsonT<nlohmann::json>(value); }
nlohmann::ordered_json toOrderedJson(const Value& value) { return toJsonT<nlohmann::ordered_json>(value); }
Value fromJson(const nlohmann::json& json) { return fromJsonT(json); }
Value fromJson(const nlohmann::ordered_json& json) { return fromJsonT(json); }

std::string iso8601Milliseconds(Date date) {
  // Floor rather than truncation, so dates before 1970 still get a fraction from 0 to 999: one
  // nanosecond before the epoch prints as 23:59:59.999 of the previous day.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(date);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // Broken down in UTC, which is why the text always ends in Z.
  gmtime_r(&t, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buffer;
}

Result<Date> parseIso8601(std::string_view text) {
  // The message quotes at most 64 characters of the input.
  const auto malformed = [&] { return dataError("not an ISO 8601 date: \"" + std::string(text.substr(0, 64)) + "\""); };
  // Accepts "yyyy-MM-ddTHH:mm:ss[.fraction](Z|±HH:MM)".
  int year, month, day, hour, minute, second;
  int consumed = 0;
  const std::string s(text);
  // %n records how far sscanf read, and exactly 19 characters means the fixed-width date-and-time
  // part with nothing skipped.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) !=
          6 ||
      consumed != 19) {
    return malformed();
  }
  // Only coarse ranges are checked here; year_month_day checks the day against the month below. A
  // second of 60 is let through and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return malformed();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  // Fraction digits beyond nine are read but dropped, and fewer are scaled up: .5 gives 500000000
  // ns and .123456789123 gives 123456789.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return malformed();
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  std::int64_t offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return malformed();
    // The offset is subtracted to reach UTC: +05:30 is 19800 seconds, so 12:00+05:30 becomes 06:30
    // UTC.
    offsetSeconds = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return malformed();
  }
  if (pos != s.size()) return malformed();
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Rejects days the month lacks, such as February 30.
  if (!ymd.ok()) return malformed();
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t seconds =
      static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // A date is a signed 64-bit count of nanoseconds: about 1677-09-21 to 2262-04-11.
  const __int128 wholeNanos = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  // The total is formed in 128 bits, so it cannot wrap before this range comparison.
  if (wholeNanos > std::numeric_limits<std::int64_t>::max() || wholeNanos < std::numeric_limits<std::int64_t>::min())
    return dataError("ISO 8601 date \"" + s + "\" is outside the years 1677 to 2262", DataErrorCode::OutOfRange);
  return dateFromUnixNanoseconds(static_cast<std::int64_t>(wholeNanos));
}

}  // namespace platform

namespace platform {

std::string jsonParseProblem(const Error& error) {
  std::string text = error.description;
  // The prefix is stripped only when the description starts with it.
  if (text.rfind(kMalformedJson, 0) == 0) text.erase(0, kMalformedJson.size());
  return text;
}

std::string jsonErrorText(const std::exception& error) {
  std::string text = error.what();
  // nlohmann messages start with a bracketed id; everything up to and including "] " is dropped,
  // and a message without "] " is kept whole.
  if (text.rfind("[json.exception.", 0) == 0) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace platform
