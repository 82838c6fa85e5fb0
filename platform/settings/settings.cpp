#include "platform/settings/settings.h"

#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/app/directories.h"
#include "platform/app/file_io.h"
#include "platform/app/system_log.h"
#include "platform/app/unique_fd.h"
#include "platform/data/archive.h"
#include "platform/exec/executor.h"
#include "platform/settings/settings_file.h"

namespace platform {
namespace {

// A failed background write is tried again after this long (synchronize() tries at once).
constexpr std::chrono::seconds kRetryAfterFailure{5};

void logError(const std::string& text) { systemLog(SystemLogPriority::Error, "Settings", text); }

std::optional<double> numberFromText(const std::string& text) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  char* end = nullptr;
  const double d = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  return d;
}

bool truthOf(const Value& v) {
  if (auto b = v.asBool()) return *b;
  if (auto d = v.toDouble()) return *d != 0;
  if (auto s = v.asString()) {
    if (strcasecmp(s->c_str(), "yes") == 0 || strcasecmp(s->c_str(), "true") == 0) return true;
    auto n = numberFromText(*s);
    return n && *n != 0;
  }
  return false;
}

std::int64_t integerOf(const Value& v) {
  if (auto i = v.asInt()) return *i;
  if (auto b = v.asBool()) return *b ? 1 : 0;
  std::optional<double> d = v.toDouble();
  if (!d && v.isString()) d = numberFromText(*v.asString());
  if (!d || *d != *d) return 0;
  if (*d >= 9223372036854775807.0) return INT64_MAX;
  if (*d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(*d);
}

double doubleOf(const Value& v) {
  if (auto d = v.toDouble()) return *d;
  if (auto b = v.asBool()) return *b ? 1.0 : 0.0;
  if (auto s = v.asString()) return numberFromText(*s).value_or(0.0);
  return 0.0;
}

std::atomic<Settings*> gStandardOverride{nullptr};
std::mutex gStandardOverrideMutex;
std::shared_ptr<Settings> gStandardOverrideHolder;

using Changes = std::vector<std::pair<std::string, Value>>;

// An inotify descriptor watching the settings folder; closed when the last holder (the run loop's
// source included) lets go, so the loop never polls a descriptor number that was reused.
struct SettingsFolderWatch {
  UniqueFd fd;
};

}  // namespace

struct Settings::Store : std::enable_shared_from_this<Settings::Store> {
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Domain = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;
  // A change of this process not yet in the file: the value set, or nullopt for a removal.
  struct Pending {
    std::optional<Value> value;
    std::uint64_t sequence;
  };
  struct ObserverEntry {
    std::string key;
    std::shared_ptr<Observer> callback;
  };

  Store(std::filesystem::path path, Options opts)
      : file(std::move(path)),
        folder(detail::settingsFolderOf(file)),
        options(opts),
        executor(opts.executor ? opts.executor : &Executor::shared()),
        executorLifetime(executor->lifetime()),
        mainQueue(executor->mainQueue()) {}

  const std::filesystem::path file;
  const std::filesystem::path folder;
  const Options options;
  // Used only while executorLifetime holds: a store may outlive a test's executor.
  Executor* const executor;
  const std::weak_ptr<const void> executorLifetime;
  const QueuePtr mainQueue;  // safe after its executor ends: posts are then dropped

  mutable std::shared_mutex mutex;  // guards the domains and the pending changes
  Domain volatileDomain;            // searched first, never written
  Domain persistent;
  Domain registered;
  std::map<std::string, Pending, std::less<>> pending;
  std::uint64_t changeSequence = 0;

  std::mutex fileMutex;                // one reader or writer of the file at a time in this process
  std::optional<std::string> problem;  // set at open only: the store refuses its file
  detail::SettingsFileIdentity known;  // the file as last read or written here

  std::mutex scheduleMutex;  // the delayed write and the watch
  QueuePtr queue;
  Timer writeTimer;
  bool writeArmed = false;
  bool closing = false;
  FdSource watchSource;
  std::shared_ptr<SettingsFolderWatch> watch;

  std::mutex observerMutex;
  std::map<ObserverToken, ObserverEntry> observers;
  ObserverToken nextToken = 1;

  const Value* lookupLocked(std::string_view key) const {
    if (auto it = volatileDomain.find(key); it != volatileDomain.end()) return &it->second;
    if (auto it = persistent.find(key); it != persistent.end()) return &it->second;
    if (auto it = registered.find(key); it != registered.end()) return &it->second;
    return nullptr;
  }

  // ----- Opening -----

  void open() {
    std::lock_guard lock(fileMutex);
    if (options.privateFolder) {
      if (auto unsafe = privateFolderProblem(folder)) {
        problem = *unsafe;
        logError("not using settings file " + file.string() + ": " + *problem + "; settings are kept in memory only");
        return;
      }
    }
    detail::SettingsFileContents contents = detail::readSettingsFile(file, options.maxFileBytes);
    switch (contents.kind) {
      case detail::SettingsFileContents::Kind::Missing: break;
      case detail::SettingsFileContents::Kind::Settings:
        for (auto& [k, v] : contents.values) persistent.emplace(k, std::move(v));
        break;
      case detail::SettingsFileContents::Kind::Damaged: {
        const auto aside = detail::quarantineSettingsFile(file);
        if (!aside) {
          // Keeping the bad file matters more than saving new settings: leave it in place.
          problem =
              contents.problem + "; it cannot be moved aside (" + aside.errorMessage() + "), so it is left untouched";
        } else {
          logError("cannot read settings file " + contents.problem + "; kept it as " + aside->string() +
                   " and starting from the defaults");
        }
        break;
      }
      case detail::SettingsFileContents::Kind::Refused: problem = contents.problem; break;
    }
    if (problem) {
      logError("not using settings file " + *problem + "; settings are kept in memory only");
      return;
    }
    known = detail::SettingsFileIdentity::of(file);
  }

  // ----- Changes made here -----

  // Applies `mutate` to the domains, records the persistent changes as pending, and answers the
  // keys whose effective value changed.
  // `mutate` may refuse (answer false): then nothing changed and nothing is pending.
  Changes change(const std::vector<std::string>& keys, const std::function<bool()>& mutate, bool persistentChange) {
    Changes changes;
    std::unique_lock lock(mutex);
    std::vector<std::optional<Value>> before;
    before.reserve(keys.size());
    for (const auto& k : keys) {
      const Value* v = lookupLocked(k);
      before.push_back(v ? std::optional<Value>(*v) : std::nullopt);
    }
    if (!mutate()) return changes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (persistentChange) {
        auto it = persistent.find(keys[i]);
        pending.insert_or_assign(
            keys[i], Pending{it == persistent.end() ? std::nullopt : std::optional(it->second), ++changeSequence});
      }
      const Value* after = lookupLocked(keys[i]);
      const bool same = after ? (before[i] && *before[i] == *after) : !before[i];
      if (!same) changes.emplace_back(keys[i], after ? *after : Value());
    }
    return changes;
  }

  // ----- The file -----

  // Makes `values` (the file's contents, with this process's pending changes over them) the
  // persistent domain; answers the keys whose effective value changed.
  Changes adopt(ValueDictionary values) {
    std::unique_lock lock(mutex);
    for (const auto& [key, change] : pending) {
      if (change.value)
        values.insert_or_assign(key, *change.value);
      else
        values.erase(key);
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : persistent) keys.push_back(k);
    for (const auto& [k, v] : values)
      if (!persistent.count(k)) keys.push_back(k);
    std::vector<std::optional<Value>> before;
    for (const auto& k : keys) {
      const Value* v = lookupLocked(k);
      before.push_back(v ? std::optional<Value>(*v) : std::nullopt);
    }
    persistent.clear();
    for (auto& [k, v] : values) persistent.emplace(k, std::move(v));
    Changes changes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Value* after = lookupLocked(keys[i]);
      const bool same = after ? (before[i] && *before[i] == *after) : !before[i];
      if (!same) changes.emplace_back(keys[i], after ? *after : Value());
    }
    return changes;
  }

  // Reads the file again when it is not what this process last saw. Caller holds fileMutex.
  Changes reloadIfChangedLocked() {
    if (problem || detail::SettingsFileIdentity::of(file) == known) return {};
    detail::SettingsFileContents contents = detail::readSettingsFile(file, options.maxFileBytes);
    switch (contents.kind) {
      case detail::SettingsFileContents::Kind::Missing:
      case detail::SettingsFileContents::Kind::Settings:
        known = contents.identity;
        return adopt(std::move(contents.values));
      case detail::SettingsFileContents::Kind::Damaged:
      case detail::SettingsFileContents::Kind::Refused:
        // The next write deals with it, under the folder lock.
        return {};
    }
    return {};
  }

  // One read-modify-write of the file. Caller holds fileMutex.
  bool writeLocked(Changes& external) {
    auto failed = [&](const std::string& why) {
      logError("cannot save settings to " + file.string() + ": " + why);
      return false;
    };
    if (Result<void> made = options.privateFolder ? createPrivateDirectories(folder) : createDirectories(folder, 0700);
        !made)
      return failed(made.errorMessage());
    detail::SettingsFolderLock folderLock(folder);
    if (!folderLock.result()) return failed(folderLock.result().errorMessage());

    detail::SettingsFileContents contents = detail::readSettingsFile(file, options.maxFileBytes);
    switch (contents.kind) {
      case detail::SettingsFileContents::Kind::Refused:
        return failed("something else is there now (" + contents.problem + "); it is left untouched");
      case detail::SettingsFileContents::Kind::Damaged: {
        const auto aside = detail::quarantineSettingsFile(file);
        if (!aside) return failed(contents.problem + ", and it cannot be moved aside (" + aside.errorMessage() + ")");
        logError("settings file " + contents.problem + "; kept it as " + aside->string() +
                 " and saving this process's settings in its place");
        std::shared_lock lock(mutex);
        contents.values = ValueDictionary(persistent.begin(), persistent.end());
        break;
      }
      case detail::SettingsFileContents::Kind::Missing:
      case detail::SettingsFileContents::Kind::Settings: break;
    }

    std::map<std::string, std::uint64_t> written;  // the pending changes this write carries
    {
      std::shared_lock lock(mutex);
      for (const auto& [k, change] : pending) written.emplace(k, change.sequence);
    }
    Changes picked = adopt(std::move(contents.values));
    ValueDictionary snapshot;
    {
      std::shared_lock lock(mutex);
      snapshot = ValueDictionary(persistent.begin(), persistent.end());
    }
    auto bytes = detail::encodeSettings(snapshot);
    external.insert(external.end(), picked.begin(), picked.end());
    // setObject keeps this process's values within the cap, but another process's values merged
    // in may still pass it: a file that no reader would take is never written.
    if (bytes && bytes->size() > options.maxFileBytes)
      return failed("the settings would take " + std::to_string(bytes->size()) + " bytes, more than the " +
                    std::to_string(options.maxFileBytes) + " a settings file may hold");
    Result<void> result = bytes ? writeFile(file, *bytes, true, 0600) : Result<void>(bytes.error());
    if (!result) return failed(result.errorMessage());
    known = detail::SettingsFileIdentity::of(file);
    std::unique_lock lock(mutex);
    for (const auto& [k, sequence] : written) {
      auto it = pending.find(k);
      if (it != pending.end() && it->second.sequence == sequence) pending.erase(it);
    }
    return true;
  }

  bool hasPending() const {
    std::shared_lock lock(mutex);
    return !pending.empty();
  }

  // Writes pending changes, or picks up another process's. Answers false when a write failed.
  bool synchronize() {
    if (problem) return false;  // said once, when the store opened; fileProblem() tells
    Changes external;
    bool ok = true;
    {
      std::lock_guard lock(fileMutex);
      if (hasPending())
        ok = writeLocked(external);
      else
        external = reloadIfChangedLocked();
    }
    announce(std::move(external));
    return ok;
  }

  // ----- Delayed writes -----

  void scheduleWrite(std::chrono::milliseconds delay) {
    std::lock_guard lock(scheduleMutex);
    if (closing || writeArmed || problem) return;
    const auto alive = executorLifetime.lock();
    if (!alive) return;  // the executor is gone: synchronize() and the destructor still write
    if (!queue) queue = executor->makeSerialQueue("settings");
    writeArmed = true;
    writeTimer = executor->scheduleTimer<Store>(queue, TimerSpec::once(executor->clock().now() + delay),
                                                weak_from_this(), [](Store& store) { store.writeFromTimer(); });
  }

  void writeFromTimer() {
    {
      std::lock_guard lock(scheduleMutex);
      writeArmed = false;
    }
    Changes external;
    bool ok;
    {
      std::lock_guard lock(fileMutex);
      ok = problem || !hasPending() || writeLocked(external);
    }
    announce(std::move(external));
    if (!ok)
      scheduleWrite(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryAfterFailure));
    else
      ensureWatch();
  }

  // ----- Watching the file -----

  // Watches the folder (once it exists) for the file being replaced or rewritten by another
  // process. Without inotify (no descriptors left) changes are still picked up at each write
  // and synchronize().
  void ensureWatch() {
    std::lock_guard lock(scheduleMutex);
    if (watch || closing || problem) return;
    const auto alive = executorLifetime.lock();
    if (!alive) return;
    auto created = std::make_shared<SettingsFolderWatch>();
    created->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!created->fd) return;
    const int fd = created->fd.get();
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0)
      return;  // no folder yet: watched after the first write creates it
    watch = created;
    watchSource = executor->addFdSource(fd, POLLIN, [weak = weak_from_this(), held = created](short) {
      if (fileEventsArrived(*held)) {
        if (auto store = weak.lock()) store->pickUpChanges();
      }
    });
  }

  // Drains the watch; answers whether any event may concern the file.
  static bool fileEventsArrived(const SettingsFolderWatch& held) {
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(held.fd.get(), buffer, sizeof buffer);
      if (n <= 0) return any;
      any = true;  // names are checked by comparing the file itself
    }
  }

  void pickUpChanges() {
    Changes external;
    {
      std::lock_guard lock(fileMutex);
      external = reloadIfChangedLocked();
    }
    announce(std::move(external));
  }

  // ----- Observers -----

  void notify(const Changes& changes) {
    for (const auto& [key, value] : changes) {
      std::vector<std::pair<ObserverToken, std::shared_ptr<Observer>>> targets;
      {
        std::lock_guard lock(observerMutex);
        for (const auto& [token, entry] : observers)
          if (entry.key == key) targets.emplace_back(token, entry.callback);
      }
      for (const auto& [token, callback] : targets) {
        {
          // Skip observers removed while earlier ones ran.
          std::lock_guard lock(observerMutex);
          if (observers.find(token) == observers.end()) continue;
        }
        if (*callback) (*callback)(key, value);
      }
    }
  }

  // Changes picked up from the file reach observers on the main queue.
  void announce(Changes changes) {
    if (changes.empty()) return;
    mainQueue->async([weak = weak_from_this(), changes = std::move(changes)] {
      if (auto store = weak.lock()) store->notify(changes);
    });
  }

  void close() {
    Timer timer;
    FdSource source;
    {
      std::lock_guard lock(scheduleMutex);
      closing = true;
      timer = std::move(writeTimer);
      source = std::move(watchSource);
    }
    timer.cancel();  // waits for a write in progress on the queue
    source.remove();
    synchronize();
  }
};

Settings& Settings::standard() {
  if (Settings* replaced = gStandardOverride.load(std::memory_order_acquire)) return *replaced;
  // Never destroyed: threads and other static objects may still read settings while the process
  // exits. What is pending is written by an exit handler instead of the destructor.
  static Settings* const store = [] {
    static Settings* created =
        new Settings(standardFilePath(), Options{.executor = &Executor::real(), .privateFolder = true});
    std::atexit([] { created->synchronize(); });
    return created;
  }();
  return *store;
}

std::filesystem::path Settings::standardFilePath() { return userConfigDirectory() / "kestrix" / "settings"; }

void Settings::setStandard(std::shared_ptr<Settings> store) {
  std::lock_guard lock(gStandardOverrideMutex);
  gStandardOverride.store(store.get(), std::memory_order_release);
  gStandardOverrideHolder = std::move(store);
}

Settings::Settings(std::filesystem::path file) : Settings(std::move(file), Options{}) {}

Settings::Settings(std::filesystem::path file, Options options)
    : store_(std::make_shared<Store>(std::move(file), options)) {
  store_->open();
  store_->ensureWatch();
}

Settings::~Settings() { store_->close(); }

const std::filesystem::path& Settings::filePath() const { return store_->file; }

std::optional<std::string> Settings::fileProblem() const { return store_->problem; }

// ----- Reading -----

std::optional<Value> Settings::objectForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  if (const Value* v = store_->lookupLocked(key)) return *v;
  return std::nullopt;
}

bool Settings::boolForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  const Value* v = store_->lookupLocked(key);
  return v && truthOf(*v);
}

std::int64_t Settings::integerForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  const Value* v = store_->lookupLocked(key);
  return v ? integerOf(*v) : 0;
}

double Settings::doubleForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  const Value* v = store_->lookupLocked(key);
  return v ? doubleOf(*v) : 0.0;
}

float Settings::floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }

std::optional<std::string> Settings::stringForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  const Value* v = store_->lookupLocked(key);
  if (!v) return std::nullopt;
  if (auto s = v->asString()) return *s;
  char buffer[64];
  std::to_chars_result r{};
  if (auto i = v->asInt())
    r = std::to_chars(buffer, buffer + sizeof buffer, *i);
  else if (auto u = v->asUInt())
    r = std::to_chars(buffer, buffer + sizeof buffer, *u);
  else if (auto d = v->asDouble())
    r = std::to_chars(buffer, buffer + sizeof buffer, *d);
  else
    return std::nullopt;
  return std::string(buffer, r.ptr);
}

std::optional<Bytes> Settings::dataForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  const Value* v = store_->lookupLocked(key);
  if (v && v->isBytes()) return *v->asBytes();
  return std::nullopt;
}

std::optional<ValueArray> Settings::arrayForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  const Value* v = store_->lookupLocked(key);
  if (v && v->isArray()) return *v->asArray();
  return std::nullopt;
}

std::optional<ValueDictionary> Settings::dictionaryForKey(std::string_view key) const {
  std::shared_lock lock(store_->mutex);
  const Value* v = store_->lookupLocked(key);
  if (v && v->isDictionary()) return *v->asDictionary();
  return std::nullopt;
}

ValueDictionary Settings::dictionaryRepresentation() const {
  std::shared_lock lock(store_->mutex);
  ValueDictionary all(store_->registered.begin(), store_->registered.end());
  for (const auto& [k, v] : store_->persistent) all[k] = v;
  for (const auto& [k, v] : store_->volatileDomain) all[k] = v;
  return all;
}

ValueDictionary Settings::persistentDomain() const {
  std::shared_lock lock(store_->mutex);
  return ValueDictionary(store_->persistent.begin(), store_->persistent.end());
}

// ----- Writing -----

bool Settings::setObject(Value value, std::string_view key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return true;
  }
  std::string k(key);
  auto refuse = [&](const std::string& why) {
    logError("refused to store \"" + k + "\": " + why + "; the key keeps its previous value");
    return false;
  };
  // The value must fit in the file as it will sit there (one level below the settings dictionary),
  // and the file with it must stay within the size its reader takes: a file past that would be
  // refused at the next read, by this process and every later one, with all its settings.
  auto alone = detail::encodeSettings(ValueDictionary{{k, value}});
  if (!alone) return refuse("the value cannot be saved (" + alone.errorMessage() + ")");
  const std::size_t cap = store_->options.maxFileBytes;
  const auto tooLarge = [cap](std::size_t bytes) {
    return "the settings file would take " + std::to_string(bytes) + " bytes, more than the " + std::to_string(cap) +
           " it may hold";
  };
  if (alone->size() > cap) return refuse(tooLarge(alone->size()));
  std::string why;
  Changes changes = store_->change(
      {k},
      [&] {
        // Checked under the store's lock, so two threads cannot each fit and together pass the cap.
        ValueDictionary all(store_->persistent.begin(), store_->persistent.end());
        all.insert_or_assign(k, value);
        auto whole = detail::encodeSettings(all);
        if (!whole)
          why = "the value cannot be saved (" + whole.errorMessage() + ")";
        else if (whole->size() > cap)
          why = tooLarge(whole->size());
        if (!why.empty()) return false;
        store_->persistent.insert_or_assign(k, std::move(value));
        return true;
      },
      true);
  if (!why.empty()) return refuse(why);
  store_->scheduleWrite(store_->options.writeDelay);
  store_->notify(changes);
  return true;
}

void Settings::removeObjectForKey(std::string_view key) {
  std::string k(key);
  Changes changes = store_->change(
      {k},
      [&] {
        store_->persistent.erase(k);
        return true;
      },
      true);
  store_->scheduleWrite(store_->options.writeDelay);
  store_->notify(changes);
}

void Settings::registerDefaults(const ValueDictionary& defaults) {
  std::vector<std::string> keys;
  keys.reserve(defaults.size());
  for (const auto& [k, v] : defaults) keys.push_back(k);
  Changes changes = store_->change(
      keys,
      [&] {
        for (const auto& [k, v] : defaults) store_->registered.insert_or_assign(k, v);
        return true;
      },
      false);
  store_->notify(changes);
}

void Settings::setVolatileDomain(const ValueDictionary& values) {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(store_->mutex);
    for (const auto& [k, v] : store_->volatileDomain) keys.push_back(k);
    for (const auto& [k, v] : values)
      if (!store_->volatileDomain.count(k)) keys.push_back(k);
  }
  Changes changes = store_->change(
      keys,
      [&] {
        store_->volatileDomain = Store::Domain(values.begin(), values.end());
        return true;
      },
      false);
  store_->notify(changes);
}

bool Settings::synchronize() {
  const bool ok = store_->synchronize();
  if (ok) store_->ensureWatch();
  return ok;
}

// ----- Observing -----

Settings::ObserverToken Settings::addObserver(std::string key, Observer observer, bool initial) {
  auto callback = std::make_shared<Observer>(std::move(observer));
  ObserverToken token;
  {
    std::lock_guard lock(store_->observerMutex);
    token = store_->nextToken++;
    store_->observers.emplace(token, Store::ObserverEntry{key, callback});
  }
  if (initial && *callback) (*callback)(key, objectForKey(key).value_or(Value()));
  return token;
}

void Settings::removeObserver(ObserverToken token) {
  std::lock_guard lock(store_->observerMutex);
  store_->observers.erase(token);
}

}  // namespace platform
