#pragma once
// Error and Result<T>: how everything in platform/ reports a failure that has an outside cause (a
// file that cannot be read, hostile or damaged bytes, a full disk, a peer that went away, a
// random source that fails). Such functions answer a Result: the value, or an Error whose
// description names what failed and why, ready for a log line.
//
// Exceptions stay for programming errors only (a wrong key size, a precondition broken by the
// caller). The crash engine's C error codes are separate: they must work inside signal handlers.
//
// An Error is also what the URL-loading layer and the telemetry hand to completion handlers: a
// domain, a code within it, the description and extra information.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/data/value.h"

namespace platform {

// The domains of platform/ itself. URL-loading errors have their own (platform/net/net_error.h).
inline constexpr const char* kFileErrorDomain = "KXFileErrorDomain";                // code: errno
inline constexpr const char* kDataErrorDomain = "KXDataErrorDomain";                // code: DataErrorCode
inline constexpr const char* kCryptoErrorDomain = "KXCryptoErrorDomain";            // code: 1
inline constexpr const char* kSecretStoreErrorDomain = "KXSecretStoreErrorDomain";  // SecretStatus
inline constexpr const char* kTextErrorDomain = "KXTextErrorDomain";                // code: 1

enum class DataErrorCode : std::int64_t {
  Malformed = 1,     // bytes or text that do not decode (truncated, damaged, wrong syntax)
  TooDeep = 2,       // nesting beyond the limit of the reader or writer
  OutOfRange = 3,    // a well-formed value that this side cannot represent
  NewerFormat = 4,   // written by a newer version that this one must not overwrite
  Unencodable = 5,   // a value that cannot be written (invalid UTF-8, unknown class, ...)
  UnknownClass = 6,  // an archive that holds a record of a class not registered (yet) in this process
};

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  ValueDictionary userInfo;

  Error() = default;
  Error(std::string domain, std::int64_t code, std::string description, ValueDictionary userInfo = {})
      : domain(std::move(domain)), code(code), description(std::move(description)), userInfo(std::move(userInfo)) {}

  bool is(std::string_view inDomain, std::int64_t withCode) const { return domain == inDomain && code == withCode; }
};

inline Error dataError(std::string description, DataErrorCode code = DataErrorCode::Malformed) {
  return Error(kDataErrorDomain, static_cast<std::int64_t>(code), std::move(description));
}

// A file-system error: "<what> <path>: <the system's reason>", with errno as the code.
Error fileError(std::string_view what, std::string_view path, int errnoValue);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }
  // The error's description, or "" when ok().
  std::string errorMessage() const { return ok() ? std::string() : error().description; }
  // Whether this failed with that domain and code.
  bool failedWith(std::string_view domain, std::int64_t code) const { return !ok() && error().is(domain, code); }

  // Equal to a plain value when it holds that value (handy in tests).
  friend bool operator==(const Result& result, const T& other) { return result.ok() && result.value() == other; }

  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T valueOr(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }
  // For callers that only tell "there" from "not there" and log nothing.
  std::optional<T> asOptional() const& { return ok() ? std::optional<T>(value()) : std::nullopt; }
  std::optional<T> asOptional() && { return ok() ? std::optional<T>(std::move(*this).value()) : std::nullopt; }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error, for operations that answer nothing else. A default-made one is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Precondition: !ok().
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }
  std::string errorMessage() const { return ok() ? std::string() : error_->description; }
  bool failedWith(std::string_view domain, std::int64_t code) const { return !ok() && error_->is(domain, code); }

 private:
  std::optional<Error> error_;
};

}  // namespace platform
