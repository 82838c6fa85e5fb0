/*
 * Implements Value's out-of-line members and the Date helpers: kind names, lossless numeric
 * conversions, dictionary and array access that reshapes the held kind, and conversions between
 * Date and reference-date seconds, Unix milliseconds and nanoseconds. The conversions read through
 * the exact-kind as* accessors, so a String holding digits never converts to a number.
 */
#include "platform/data/value.h"

#include <cmath>
#include <limits>

namespace platform {

const char* Value::kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::UInt: return "uint";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::Date: return "date";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
  }
  return "unknown";
}

std::optional<std::int64_t> Value::toInt64() const {
  if (auto* i = asInt()) return *i;
  if (auto* u = asUInt()) {
    // A UInt converts only up to INT64_MAX, so 2^63 gives nullopt rather than a negative number.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
  }
  if (auto* d = asDouble()) {
    // -2^63 is exactly representable; 2^63 is the first double out of range.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::toUInt64() const {
  if (auto* u = asUInt()) return *u;
  if (auto* i = asInt()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (auto* d = asDouble()) {
    // 18446744073709551616.0 is 2^64, the first double outside uint64; 3.5 fails the trunc test,
    // while -0.0 passes and gives 0.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= 0 && *d < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::toDouble() const {
  if (auto* d = asDouble()) return *d;
  if (auto* i = asInt()) return static_cast<double>(*i);
  // UInt values above 2^53 round to the nearest double, so unlike the two conversions above this
  // one can lose precision.
  if (auto* u = asUInt()) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const auto* dict = asDictionary();
  if (!dict) return nullptr;
  // The map uses the plain std::less<std::string> comparator, so the lookup needs a std::string
  // key.
  auto it = dict->find(std::string(key));
  return it == dict->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Any non-dictionary kind is replaced and its old content discarded; a missing key is inserted
  // as Null.
  if (!isDictionary()) storage_ = ValueDictionary{};
  auto& dict = std::get<ValueDictionary>(storage_);
  return dict[std::string(key)];
}

void Value::push_back(Value v) {
  if (!isArray()) storage_ = ValueArray{};
  std::get<ValueArray>(storage_).push_back(std::move(v));
}

std::size_t Value::size() const {
  if (auto* a = asArray()) return a->size();
  if (auto* d = asDictionary()) return d->size();
  if (auto* s = asString()) return s->size();
  if (auto* b = asBytes()) return b->size();
  return 0;
}

double secondsSinceReferenceDate(Date date) {
  // Split into whole seconds and the remainder so the subtraction happens on integers.
  const std::int64_t ns = date.time_since_epoch().count();
  // Example: 2001-01-01T00:00:01.5Z is 978307201500000000 ns, giving sec 1 and rem 500000000, so
  // 1.5. Before 1970 both parts are negative and still sum correctly.
  const std::int64_t sec = ns / 1'000'000'000 - kReferenceDateUnixSeconds;
  const std::int64_t rem = ns % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(rem) / 1e9;
}

Date dateFromSecondsSinceReferenceDate(double seconds) {
  if (!std::isfinite(seconds)) return Date{};
  const double whole = std::floor(seconds);
  // floor keeps frac in [0, 1), so -0.25 becomes whole -1 and frac 0.75.
  const double frac = seconds - whole;
  // Clamp to the nanosecond range of Date (about ±292 years around 1970).
  const double maxWhole = 9.2e9 - static_cast<double>(kReferenceDateUnixSeconds);
  if (whole > maxWhole) return Date::max();
  if (whole < -maxWhole) return Date::min();
  const auto ns = (static_cast<std::int64_t>(whole) + kReferenceDateUnixSeconds) * 1'000'000'000 +
                  static_cast<std::int64_t>(std::llround(frac * 1e9));
  return Date(std::chrono::nanoseconds(ns));
}

std::int64_t unixMilliseconds(Date date) {
  // floor rather than truncation, so -1 ns gives -1 ms, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(date).time_since_epoch().count();
}

Date dateFromUnixNanoseconds(std::int64_t nanoseconds) { return Date(std::chrono::nanoseconds(nanoseconds)); }

std::int64_t unixNanoseconds(Date date) { return date.time_since_epoch().count(); }

// With limit 1, [[1]] reaches [1] at limit 0, a container there, so it returns true; [1] alone
// only reaches scalars and returns false.
bool nestsDeeperThan(const Value& value, int limit) {
  const auto* list = value.asArray();
  const auto* map = value.asDictionary();
  if (list == nullptr && map == nullptr) return false;
  if (limit <= 0) return true;
  if (list != nullptr) {
    for (const auto& element : *list)
      if (nestsDeeperThan(element, limit - 1)) return true;
  } else {
    for (const auto& entry : *map)
      if (nestsDeeperThan(entry.second, limit - 1)) return true;
  }
  return false;
}

}  // namespace platform
