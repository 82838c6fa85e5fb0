/*
 * Wraps a settings store and a clock so the telemetry can get, set and remove values and store
 * dictionaries incrementally. updateDictionary reads the stored dictionary under a key and
 * compares it entry by entry with the new one through objectsEqual. It writes back the merged
 * dictionary with a fresh "_ts" stamp only when some entry changed. updateObject takes the same
 * path with the single value kept under "v". store() and nowSinceReferenceDate() turn a null store
 * or clock into the standard ones at every call.
 */
#include "Beacon/Internals/Util/BCUserDefaults.h"

#include <cmath>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/data/json.h"
#include "platform/exec/executor.h"
#include "platform/settings/settings.h"

using platform::Value;
using platform::ValueDictionary;

namespace {

constexpr const char* kTimestampKey = "_ts";
constexpr const char* kValueKey = "v";

// Object equality as the stored values know it: numbers by numeric value whatever their kind
// (a value read back from the store may come as another integer kind than it was given).
bool objectsEqual(const Value& a, const Value& b);

bool numbersEqual(const Value& a, const Value& b) {
  // When either side is a double, both are compared as doubles, so 1 and 1.0 are equal.
  if (a.isDouble() || b.isDouble()) return *a.toDouble() == *b.toDouble();
  // Both integers: compare exactly across the signed and unsigned kinds.
  auto ai = a.toInt64(), bi = b.toInt64();
  if (ai && bi) return *ai == *bi;
  // Integers that are not both convertible to signed 64-bit are tried as unsigned; a pair that
  // fits neither counts as unequal.
  auto au = a.toUInt64(), bu = b.toUInt64();
  return au && bu && *au == *bu;
}

bool objectsEqual(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
  if (a.isArray() && b.isArray()) {
    const auto &x = *a.asArray(), &y = *b.asArray();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!objectsEqual(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.isDictionary() && b.isDictionary()) {
    const auto &x = *a.asDictionary(), &y = *b.asDictionary();
    if (x.size() != y.size()) return false;
    // Walks both dictionaries in step; the size test above keeps j inside y, and equal
    // dictionaries need equal keys at each position.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !objectsEqual(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

std::string describeSettings(const std::optional<ValueDictionary>& dictionary) {
  if (!dictionary) return "(null)";
  return platform::writeJson(Value(*dictionary)).valueOr("(unprintable)");
}

}  // namespace

BCUserDefaults& BCUserDefaults::shared() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static BCUserDefaults* const instance = new BCUserDefaults();
  return *instance;
}

BCUserDefaults::BCUserDefaults(platform::Settings* store, const platform::Clock* clock)
    : store_(store), clock_(clock) {}

platform::Settings& BCUserDefaults::store() const { return store_ ? *store_ : platform::Settings::standard(); }

double BCUserDefaults::nowSinceReferenceDate() const {
  const auto now = clock_ ? clock_->now() : platform::Executor::shared().clock().now();
  return platform::secondsSinceReferenceDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
}

std::optional<Value> BCUserDefaults::objectForKey(std::string_view key) const { return store().objectForKey(key); }

void BCUserDefaults::setObject(const Value& object, std::string_view key) { store().setObject(object, key); }

void BCUserDefaults::removeObjectForKey(std::string_view key) { store().removeObjectForKey(key); }

ValueDictionary BCUserDefaults::updateDictionary(const ValueDictionary& dictionary, std::string_view key,
                                                 float expiration) {
  ValueDictionary changes = dictionary;
  std::optional<ValueDictionary> stored = store().dictionaryForKey(key);
  double storedTimestamp = 0;
  if (stored) {
    auto ts = stored->find(kTimestampKey);
    // A missing or non-numeric stamp reads as 0, which never expires.
    if (ts != stored->end()) storedTimestamp = ts->second.toDouble().value_or(0);
  }
  BCLogVerbose(kBCLogTag, "Settings:store[" + std::string(key) + "]=" + describeSettings(stored));

  const double now = nowSinceReferenceDate();
  // Example: expiration 60, stamp 1000 and now 1065 give 65 ≥ 60, so every entry is rewritten;
  // fabs makes a clock set backwards expire too.
  const bool expired =
      expiration > 0 && storedTimestamp > 0 && std::fabs(now - storedTimestamp) >= static_cast<double>(expiration);
  if (!expired && stored) {
    for (const auto& [storedKey, storedValue] : *stored) {
      auto it = changes.find(storedKey);
      if (it != changes.end() && objectsEqual(it->second, storedValue)) changes.erase(it);
    }
  }
  if (!changes.empty()) {
    BCLogDebug(kBCLogTag, "Settings:update[" + std::string(key) + "]=" + describeSettings(changes));
    // Stored keys absent from the input are kept, even after expiry; the stamp is refreshed only
    // when something is written.
    ValueDictionary merged = stored ? std::move(*stored) : ValueDictionary{};
    for (const auto& [k, v] : changes) merged.insert_or_assign(k, v);
    merged.insert_or_assign(kTimestampKey, Value(now));
    store().setObject(Value(std::move(merged)), key);
  }
  return changes;
}

bool BCUserDefaults::updateObject(const Value& object, std::string_view key, float expiration) {
  // True only when "v" survived the comparison, so an equal, unexpired value answers false.
  const ValueDictionary changes = updateDictionary({{kValueKey, object}}, key, expiration);
  return changes.find(kValueKey) != changes.end();
}
