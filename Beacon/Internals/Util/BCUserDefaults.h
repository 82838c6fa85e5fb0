#pragma once
// BCUserDefaults: the telemetry's single access point to the user's standard settings store.
// Keys are used as given (no prefix, no domain of its own), beside the application's settings.
//
// Besides get, set and remove it offers "update": store only what changed in a dictionary value,
// time-stamped under "_ts" (seconds since 2001-01-01 UTC, as a double). A single value is kept
// in such a dictionary under "v".
//
// No lock of its own: the settings store is safe from any thread.

#include <optional>
#include <string_view>

#include "platform/data/value.h"

namespace platform {
class Clock;
class Settings;
}  // namespace platform

class BCUserDefaults {
 public:
  // The shared instance: Settings::standard() and the executor's clock, looked up at each call.
  static BCUserDefaults& shared();

  // A wrapper over the given store and clock; a null one means the standard store or the
  // executor's clock at the moment of each call. Both must outlive the wrapper.
  explicit BCUserDefaults(platform::Settings* store = nullptr, const platform::Clock* clock = nullptr);

  std::optional<platform::Value> objectForKey(std::string_view key) const;
  // A Null value removes the key.
  void setObject(const platform::Value& object, std::string_view key);
  void removeObjectForKey(std::string_view key);

  // Stores the entries of `dictionary` that differ from the stored dictionary under `key`, or all
  // of them when the stored one is older than `expiration` seconds (0: never expires), stamping
  // "_ts"; answers the entries that counted as changed (empty when none, nothing written then).
  platform::ValueDictionary updateDictionary(const platform::ValueDictionary& dictionary, std::string_view key,
                                             float expiration = 0);
  // The same for one value kept under "v"; true when it counted as changed.
  bool updateObject(const platform::Value& object, std::string_view key, float expiration = 0);

 private:
  platform::Settings& store() const;
  double nowSinceReferenceDate() const;

  platform::Settings* store_;
  const platform::Clock* clock_;
};
