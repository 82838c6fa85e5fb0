#pragma once
// DataResult<T>: a value or a DataError, returned by everything in platform/data that reads
// outside bytes (archives, JSON text, settings files). Errors carry a message meant for logs.

#include <string>
#include <utility>
#include <variant>

namespace platform {

struct DataError {
  std::string message;
};

template <typename T>
class DataResult {
 public:
  DataResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  DataResult(DataError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  const DataError& error() const { return std::get<1>(state_); }
  // The error message, or "" when ok().
  std::string errorMessage() const { return ok() ? std::string() : error().message; }

  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, DataError> state_;
};

}  // namespace platform
