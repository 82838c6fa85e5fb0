#include "platform/settings/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "platform/app/directories.h"
#include "platform/app/file_io.h"
#include "platform/app/system_log.h"
#include "platform/data/archive.h"

namespace platform {
namespace {

// A failed background write is tried again after this long (a later change or synchronize()
// tries at once).
constexpr std::chrono::seconds kRetryAfterFailure{5};

void logError(const std::string& text) {
  systemLog(SystemLogPriority::Error, "[Settings] " + text);
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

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

}  // namespace

Settings& Settings::standard() {
  if (Settings* replaced = gStandardOverride.load(std::memory_order_acquire)) return *replaced;
  // Never destroyed: threads and other static objects may still read settings while the process
  // exits. What is pending is written by an exit handler instead of the destructor.
  static Settings* const store = [] {
    static Settings* created = new Settings(standardFilePath());
    std::atexit([] { created->synchronize(); });
    return created;
  }();
  return *store;
}

std::filesystem::path Settings::standardFilePath() {
  return userConfigDirectory() / "kestrix" / "settings";
}

void Settings::setStandard(std::shared_ptr<Settings> store) {
  std::lock_guard lock(gStandardOverrideMutex);
  gStandardOverride.store(store.get(), std::memory_order_release);
  gStandardOverrideHolder = std::move(store);
}

Settings::Settings(std::filesystem::path file) : Settings(std::move(file), Options{}) {}

Settings::Settings(std::filesystem::path file, Options options)
    : file_(std::move(file)), options_(options) {
  load();
}

Settings::~Settings() {
  {
    std::lock_guard lock(writeMutex_);
    stopping_ = true;
  }
  writeWake_.notify_all();
  if (writer_.joinable()) writer_.join();
  synchronize();
}

// ----- Loading -----

void Settings::load() {
  auto bytes = readFile(file_);
  if (!bytes) {
    std::error_code ec;
    const bool absent = bytes.failedWith(kFileErrorDomain, ENOENT) ||
                        !std::filesystem::exists(std::filesystem::symlink_status(file_, ec));
    if (!absent) quarantine(bytes.errorMessage());
    return;
  }
  auto value = KeyedUnarchiver::unarchiveValue(*bytes);
  if (!value || !value->isDictionary()) {
    quarantine(value ? std::string("the file holds no settings dictionary") : value.errorMessage());
    return;
  }
  for (auto& [k, v] : *value->asDictionary()) persistent_.emplace(k, std::move(v));
}

void Settings::quarantine(const std::string& reason) {
  std::filesystem::path aside = file_;
  aside += ".corrupt-" + utcStamp();
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(aside, ec) && n < 100; ++n) {
    aside = file_;
    aside += ".corrupt-" + utcStamp() + "-" + std::to_string(n);
  }
  std::filesystem::rename(file_, aside, ec);
  if (ec) {
    // Keeping the bad file matters more than saving new settings: leave it in place.
    fileWritable_ = false;
    logError("cannot read settings file " + file_.string() + " (" + reason +
             ") and cannot move it aside (" + ec.message() +
             "); starting from the defaults and leaving the file untouched");
    return;
  }
  logError("cannot read settings file " + file_.string() + " (" + reason + "); kept it as " +
           aside.string() + " and starting from the defaults");
}

// ----- Reading -----

const Value* Settings::lookupLocked(std::string_view key) const {
  if (auto it = persistent_.find(key); it != persistent_.end()) return &it->second;
  if (auto it = registered_.find(key); it != registered_.end()) return &it->second;
  return nullptr;
}

std::optional<Value> Settings::objectForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  if (const Value* v = lookupLocked(key)) return *v;
  return std::nullopt;
}

bool Settings::boolForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Value* v = lookupLocked(key);
  return v && truthOf(*v);
}

std::int64_t Settings::integerForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Value* v = lookupLocked(key);
  return v ? integerOf(*v) : 0;
}

double Settings::doubleForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Value* v = lookupLocked(key);
  return v ? doubleOf(*v) : 0.0;
}

float Settings::floatForKey(std::string_view key) const {
  return static_cast<float>(doubleForKey(key));
}

std::optional<std::string> Settings::stringForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Value* v = lookupLocked(key);
  if (!v) return std::nullopt;
  if (auto s = v->asString()) return *s;
  char buffer[64];
  std::to_chars_result r{};
  if (auto i = v->asInt()) r = std::to_chars(buffer, buffer + sizeof buffer, *i);
  else if (auto u = v->asUInt()) r = std::to_chars(buffer, buffer + sizeof buffer, *u);
  else if (auto d = v->asDouble()) r = std::to_chars(buffer, buffer + sizeof buffer, *d);
  else return std::nullopt;
  return std::string(buffer, r.ptr);
}

std::optional<Bytes> Settings::dataForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Value* v = lookupLocked(key);
  if (v && v->isBytes()) return *v->asBytes();
  return std::nullopt;
}

std::optional<ValueArray> Settings::arrayForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Value* v = lookupLocked(key);
  if (v && v->isArray()) return *v->asArray();
  return std::nullopt;
}

std::optional<ValueDictionary> Settings::dictionaryForKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const Value* v = lookupLocked(key);
  if (v && v->isDictionary()) return *v->asDictionary();
  return std::nullopt;
}

ValueDictionary Settings::dictionaryRepresentation() const {
  std::shared_lock lock(mutex_);
  ValueDictionary all(registered_.begin(), registered_.end());
  for (const auto& [k, v] : persistent_) all[k] = v;
  return all;
}

ValueDictionary Settings::persistentDomain() const {
  std::shared_lock lock(mutex_);
  return ValueDictionary(persistent_.begin(), persistent_.end());
}

// ----- Writing -----

void Settings::changeKeys(const std::vector<std::string>& keys, const std::function<void()>& mutate,
                          bool persistentChange) {
  std::vector<std::pair<std::string, Value>> changes;
  {
    std::unique_lock lock(mutex_);
    std::vector<std::optional<Value>> before;
    before.reserve(keys.size());
    for (const auto& k : keys) {
      const Value* v = lookupLocked(k);
      before.push_back(v ? std::optional<Value>(*v) : std::nullopt);
    }
    mutate();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Value* after = lookupLocked(keys[i]);
      const bool same = after ? (before[i] && *before[i] == *after) : !before[i];
      if (!same) changes.emplace_back(keys[i], after ? *after : Value());
    }
  }
  if (persistentChange) scheduleWrite();
  if (!changes.empty()) notify(changes);
}

void Settings::setObject(Value value, std::string_view key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return;
  }
  std::string k(key);
  changeKeys({k}, [&] { persistent_.insert_or_assign(k, std::move(value)); }, true);
}

void Settings::removeObjectForKey(std::string_view key) {
  std::string k(key);
  changeKeys({k}, [&] { persistent_.erase(k); }, true);
}

void Settings::registerDefaults(const ValueDictionary& defaults) {
  std::vector<std::string> keys;
  keys.reserve(defaults.size());
  for (const auto& [k, v] : defaults) keys.push_back(k);
  changeKeys(keys, [&] {
    for (const auto& [k, v] : defaults) registered_.insert_or_assign(k, v);
  }, false);
}

void Settings::scheduleWrite() {
  {
    std::lock_guard lock(writeMutex_);
    dirty_ = true;
    if (!writeDue_) writeDue_ = std::chrono::steady_clock::now() + options_.writeDelay;
    if (stopping_) return;  // the destructor writes what is left
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  }
  writeWake_.notify_all();
}

void Settings::writerLoop() {
  std::unique_lock lock(writeMutex_);
  while (!stopping_) {
    if (dirty_ && writeDue_ && std::chrono::steady_clock::now() >= *writeDue_) {
      if (!writeFileLocked()) {
        writeDue_ = std::chrono::steady_clock::now() + kRetryAfterFailure;
      }
      continue;
    }
    if (dirty_ && writeDue_) {
      writeWake_.wait_until(lock, *writeDue_);
    } else {
      writeWake_.wait(lock);
    }
  }
}

bool Settings::synchronize() {
  std::lock_guard lock(writeMutex_);
  if (!dirty_) return true;
  return writeFileLocked();
}

bool Settings::writeFileLocked() {
  if (!fileWritable_) {
    logError("not saving settings to " + file_.string() +
             ": the unreadable file there could not be moved aside");
    return false;
  }
  dirty_ = false;
  writeDue_.reset();
  Value snapshot = Value(persistentDomain());
  auto bytes = KeyedArchiver::archiveValue(snapshot);
  Result<void> result;
  if (!bytes) {
    result = bytes.error();
  } else if (Result<void> made = createDirectories(file_.parent_path(), 0700); !made) {
    result = made;
  } else {
    result = writeFile(file_, *bytes, true, 0600);
  }
  if (!result) {
    dirty_ = true;
    logError("cannot save settings to " + file_.string() + ": " + result.errorMessage());
    return false;
  }
  return true;
}

// ----- Observing -----

Settings::ObserverToken Settings::addObserver(std::string key, Observer observer, bool initial) {
  auto callback = std::make_shared<Observer>(std::move(observer));
  ObserverToken token;
  {
    std::lock_guard lock(observerMutex_);
    token = nextToken_++;
    observers_.emplace(token, ObserverEntry{key, callback});
  }
  if (initial && *callback) (*callback)(key, objectForKey(key).value_or(Value()));
  return token;
}

void Settings::removeObserver(ObserverToken token) {
  std::lock_guard lock(observerMutex_);
  observers_.erase(token);
}

void Settings::notify(const std::vector<std::pair<std::string, Value>>& changes) {
  for (const auto& [key, value] : changes) {
    std::vector<std::pair<ObserverToken, std::shared_ptr<Observer>>> targets;
    {
      std::lock_guard lock(observerMutex_);
      for (const auto& [token, entry] : observers_) {
        if (entry.key == key) targets.emplace_back(token, entry.callback);
      }
    }
    for (const auto& [token, callback] : targets) {
      {
        // Skip observers removed while earlier ones ran.
        std::lock_guard lock(observerMutex_);
        if (observers_.find(token) == observers_.end()) continue;
      }
      if (*callback) (*callback)(key, value);
    }
  }
}

}  // namespace platform
