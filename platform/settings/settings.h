#pragma once
// platform::Settings: the user defaults.
//
// Two domains are searched in order (after the volatile domain a program may set for one run,
// see setVolatileDomain): the persistent domain (the user's stored settings, kept in
// one file) and the registered domain (defaults registered at start-up, in memory only, never
// written). Reads are in-memory lookups; every operation is thread-safe.
//
// The file. The persistent domain is loaded when the store opens. Changes are written shortly
// after they are made (coalesced, by a timer on a serial queue of the executor), on synchronize(),
// and when the store is destroyed, so no change is lost at a normal exit. Several processes may
// share one file: a write takes an advisory lock on the file's folder, reads the file again,
// applies only the keys this process changed or removed since its last write, and replaces the
// file atomically (mode 0600, folder 0700). Changes another process made are picked up when the
// file is seen to change (the folder is watched through the executor's main run loop), at the
// next synchronize(), and at the next write, and reach observers.
//
// What the store accepts at its path: nothing (the file is created on the first write), or a
// regular file in its own format. Its own file that cannot be decoded (a torn or damaged write)
// is logged, kept beside the original under a ".corrupt-<time>" name, and the store starts from
// the defaults. Anything else (a folder, a device, a FIFO, a symbolic link, a file of another
// format, a file it may not read) is refused: fileProblem() says why, nothing there is renamed
// or written, and the store keeps its changes in memory only.
//
// Method names follow the user-defaults vocabulary the application and the telemetry use
// (objectForKey, setObject(value, key), boolForKey, ...).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/value.h"

namespace platform {

class Executor;

class Settings {
 public:
  static constexpr std::size_t kDefaultMaxFileBytes = 32 * 1024 * 1024;
  struct Options {
    // How long a change waits for further changes before the file is written.
    std::chrono::milliseconds writeDelay{50};
    // Where the delayed writes and the file watch run; nullptr: Executor::shared() at construction.
    Executor* executor = nullptr;
    // The file's folder is this user's own (the standard store's): an existing one owned by
    // someone else or writable by others is refused like a file of another format, so settings
    // planted there are never read; a missing one is made with mode 0700.
    bool privateFolder = false;
    // The largest settings file the store writes and reads: a file past it is not taken as the
    // store's own, and a value that would make the file pass it is refused (see setObject). Tests
    // make it small, so that passing it costs them kilobytes, not tens of megabytes.
    std::size_t maxFileBytes = kDefaultMaxFileBytes;
  };

  // The process's standard store: "$XDG_CONFIG_HOME/kestrix/settings" (default
  // "~/.config/kestrix/settings"), on the real executor. Created on first use, never destroyed;
  // pending changes are written at exit.
  static Settings& standard();
  // The standard store's file.
  static std::filesystem::path standardFilePath();
  // Makes standard() answer the given store until called again (nullptr restores the real one).
  // For tests and tools; a reference obtained earlier keeps pointing at the store it named.
  static void setStandard(std::shared_ptr<Settings> store);

  // A store on the given file (created on the first write, folders included; a name without a
  // folder is in the current folder).
  explicit Settings(std::filesystem::path file);
  Settings(std::filesystem::path file, Options options);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::filesystem::path& filePath() const;
  // Why the store refuses its file ("FILE: is a folder, not a regular file", ...), or nullopt when
  // the file is usable. A refused store works in memory only and never touches the path.
  std::optional<std::string> fileProblem() const;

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
  // A Null value removes the key. A value the file cannot hold (nested deeper than a keyed
  // archive allows, or one that would make the file larger than its reader takes,
  // Options::maxFileBytes, 32 MiB by default) is
  // refused: the error is logged, the key keeps its old value, and the answer is false; every
  // other setting goes on being saved.
  bool setObject(Value value, std::string_view key);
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
  // Writes pending changes now; with none pending, reads the file again if another process
  // changed it. False when the file could not be written (the error is logged and the changes
  // stay pending for the next attempt) or the store refuses its file.
  bool synchronize();

  // ----- Observing -----
  // The callback gets the key and the new effective value (Null when the key is gone), only when
  // the effective value changed. For a change made in this process it runs on the thread that
  // made it, after the store's lock is released; for a change picked up from the file (made by
  // another process) it runs on the main queue. With `initial`, it also runs once at once with
  // the current value.
  using Observer = std::function<void(const std::string& key, const Value& newValue)>;
  using ObserverToken = std::uint64_t;
  ObserverToken addObserver(std::string key, Observer observer, bool initial = false);
  // Idempotent; after it returns the callback is not started again (a call already running on
  // another thread may still finish).
  void removeObserver(ObserverToken token);

  struct Store;  // the store's state, shared with its timer, queue and file watch

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace platform
