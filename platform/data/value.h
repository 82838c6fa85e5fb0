#pragma once
// platform::Value: the one dynamic value shared by settings, keyed archives and JSON.
//
// Kinds: null, bool, int64, uint64, double, string, bytes, date, array, dictionary.
// Signed and unsigned integers are kept apart so 64-bit values survive every round trip exactly;
// dates are integer nanoseconds since the Unix epoch, so they round-trip exactly as well.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform {

// A point in time with nanosecond resolution (the same type as system_clock::time_point here).
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Bytes = std::vector<std::uint8_t>;

class Value;
using ValueArray = std::vector<Value>;
using ValueDictionary = std::map<std::string, Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Double, String, Bytes, Date, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : storage_(b) {}
  // Any integer type: signed ones become Int, unsigned ones UInt.
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
  Value(T n) {
    if constexpr (std::is_signed_v<T>)
      storage_ = static_cast<std::int64_t>(n);
    else
      storage_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : storage_(d) {}
  Value(float f) : storage_(static_cast<double>(f)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(Bytes b) : storage_(std::move(b)) {}
  Value(Date d) : storage_(d) {}
  Value(ValueArray a) : storage_(std::move(a)) {}
  Value(ValueDictionary d) : storage_(std::move(d)) {}

  static Value array() { return Value(ValueArray{}); }
  static Value dictionary() { return Value(ValueDictionary{}); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  static const char* kindName(Kind kind);
  const char* kindName() const { return kindName(kind()); }

  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isUInt() const { return kind() == Kind::UInt; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isInt() || isUInt() || isDouble(); }
  bool isString() const { return kind() == Kind::String; }
  bool isBytes() const { return kind() == Kind::Bytes; }
  bool isDate() const { return kind() == Kind::Date; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }

  // Exact-kind access: a pointer to the held value, or nullptr when the kind differs.
  const bool* asBool() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&storage_); }
  const std::uint64_t* asUInt() const { return std::get_if<std::uint64_t>(&storage_); }
  const double* asDouble() const { return std::get_if<double>(&storage_); }
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  const Bytes* asBytes() const { return std::get_if<Bytes>(&storage_); }
  const Date* asDate() const { return std::get_if<Date>(&storage_); }
  const ValueArray* asArray() const { return std::get_if<ValueArray>(&storage_); }
  const ValueDictionary* asDictionary() const { return std::get_if<ValueDictionary>(&storage_); }
  ValueArray* asArray() { return std::get_if<ValueArray>(&storage_); }
  ValueDictionary* asDictionary() { return std::get_if<ValueDictionary>(&storage_); }

  // Numeric conversions that never lose information: an Int, UInt or integral Double converts
  // when the target type holds it exactly; anything else is nullopt.
  std::optional<std::int64_t> toInt64() const;
  std::optional<std::uint64_t> toUInt64() const;
  // Any number as double (large integers round to the nearest double).
  std::optional<double> toDouble() const;

  // Dictionary lookup; nullptr when this is not a dictionary or the key is absent.
  const Value* find(std::string_view key) const;
  // Dictionary element access for building values; a Null value becomes an empty dictionary.
  // Calling it on any other kind replaces the value with a dictionary.
  Value& operator[](std::string_view key);
  // Appends to an array; a Null value becomes an empty array first.
  void push_back(Value v);
  // Element count of an array, dictionary, string or bytes; 0 for other kinds.
  std::size_t size() const;

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Date, ValueArray,
               ValueDictionary>
      storage_;
};

// The reference date of the telemetry's stored time stamps: 2001-01-01 00:00:00 UTC.
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

// Seconds since 2001-01-01 UTC as a double (sub-microsecond precision for present-day dates).
double secondsSinceReferenceDate(Date date);
Date dateFromSecondsSinceReferenceDate(double seconds);
// How deep arrays and dictionaries may nest in anything this layer reads or writes (archives,
// JSON): deep enough for every real document, shallow enough that the recursive readers and
// writers never exhaust a thread's stack on hostile input.
inline constexpr int kMaxNestingDepth = 200;

// Whether the value's arrays and dictionaries nest deeper than `limit` levels (a scalar is level
// 0, an array of scalars level 1). Stops looking at `limit` + 1, so it is cheap on deep values.
bool nestsDeeperThan(const Value& value, int limit);

// Milliseconds/nanoseconds since the Unix epoch.
std::int64_t unixMilliseconds(Date date);
Date dateFromUnixNanoseconds(std::int64_t nanoseconds);
std::int64_t unixNanoseconds(Date date);

}  // namespace platform
