#pragma once
// platform::Settings: the user defaults.
//
// Two domains are searched in order (after the volatile domain a program may set for one run,
// see setVolatileDomain): the persistent domain (the user's stored settings, kept in
// one file) and the registered domain (defaults registered at start-up, in memory only, never
// written). Reads are in-memory lookups; every operation is thread-safe.
//
// The persistent domain is loaded when the store opens and written atomically (temporary file,
// fsync, rename, mode 0600) on synchronize() and, coalesced, shortly after every change; the
// destructor writes what is still pending, so no change is lost at a normal exit. A file that
// cannot be read or decoded is logged, kept beside the original under a ".corrupt-<time>" name,
// and the store starts from the defaults.
//
// Method names follow the user-defaults vocabulary the application and the telemetry use
// (objectForKey, setObject(value, key), boolForKey, ...).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/data/value.h"

namespace platform {

class Settings {
 public:
  struct Options {
    // How long a change waits for further changes before the file is written.
    std::chrono::milliseconds writeDelay{50};
  };

  // The process's standard store: "$XDG_CONFIG_HOME/kestrix/settings" (default
  // "~/.config/kestrix/settings"). Created on first use, never destroyed; pending changes are
  // written at exit.
  static Settings& standard();
  // The standard store's file.
  static std::filesystem::path standardFilePath();
  // Makes standard() answer the given store until called again (nullptr restores the real one).
  // For tests and tools; a reference obtained earlier keeps pointing at the store it named.
  static void setStandard(std::shared_ptr<Settings> store);

  // A store on the given file (created on the first write, folders included).
  explicit Settings(std::filesystem::path file);
  Settings(std::filesystem::path file, Options options);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::filesystem::path& filePath() const { return file_; }

  // ----- Reading (persistent domain, then registered domain) -----
  std::optional<Value> objectForKey(std::string_view key) const;
  bool containsKey(std::string_view key) const { return objectForKey(key).has_value(); }
  // Typed getters answer the zero value for an absent key or a value that does not convert.
  // Numbers convert to each other, booleans to 0/1; strings convert as their text reads
  // ("YES"/"true"/"1" are true; "12" is 12).
  bool boolForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  // The stored string, or a number's text; nullopt otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Bytes> dataForKey(std::string_view key) const;
  std::optional<ValueArray> arrayForKey(std::string_view key) const;
  std::optional<ValueDictionary> dictionaryForKey(std::string_view key) const;
  // Both domains merged (persistent entries win).
  ValueDictionary dictionaryRepresentation() const;
  // The persistent domain alone.
  ValueDictionary persistentDomain() const;

  // ----- Writing (persistent domain) -----
  // A Null value removes the key.
  void setObject(Value value, std::string_view key);
  void setBool(bool value, std::string_view key) { setObject(Value(value), key); }
  void setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(Value(value), key); }
  // Single precision, as the float settings are kept: stored as the double nearest the float.
  void setFloat(float value, std::string_view key) { setObject(Value(value), key); }
  void removeObjectForKey(std::string_view key);
  // Adds the entries to the registered domain (in memory only; never written).
  void registerDefaults(const ValueDictionary& defaults);
  // Replaces the volatile domain: entries searched before the persistent domain, for this store
  // object only (never written; gone with the store). Settings given for one run live there.
  void setVolatileDomain(const ValueDictionary& values);
  // Writes pending changes now. False when the file could not be written (the error is logged and
  // the changes stay pending for the next attempt).
  bool synchronize();

  // ----- Observing -----
  // The callback gets the key and the new effective value (Null when the key is gone). It runs on
  // the thread that made the change, after the store's lock is released, and only when the
  // effective value changed. With `initial`, it also runs once at once with the current value.
  using Observer = std::function<void(const std::string& key, const Value& newValue)>;
  using ObserverToken = std::uint64_t;
  ObserverToken addObserver(std::string key, Observer observer, bool initial = false);
  // Idempotent; after it returns the callback is not started again (a call already running on
  // another thread may still finish).
  void removeObserver(ObserverToken token);

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Domain = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;
  struct ObserverEntry {
    std::string key;
    std::shared_ptr<Observer> callback;
  };

  const Value* lookupLocked(std::string_view key) const;
  void load();
  void changeKeys(const std::vector<std::string>& keys, const std::function<void()>& mutate,
                  bool persistentChange);
  void notify(const std::vector<std::pair<std::string, Value>>& changes);
  bool writeFileLocked();
  void quarantine(const std::string& reason);
  void scheduleWrite();
  void writerLoop();

  const std::filesystem::path file_;
  const Options options_;

  mutable std::shared_mutex mutex_;  // guards the domains
  Domain volatile_;  // searched first, never written
  Domain persistent_;
  Domain registered_;

  std::mutex writeMutex_;  // guards the file and the writer state below
  std::condition_variable writeWake_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> writeDue_;
  std::thread writer_;
  bool fileWritable_ = true;  // false when a bad file could not be moved aside

  std::mutex observerMutex_;
  std::map<ObserverToken, ObserverEntry> observers_;
  ObserverToken nextToken_ = 1;
};

}  // namespace platform
