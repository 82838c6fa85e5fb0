/*
 * Reads, writes and deletes secret strings in a platform secret store, under a service name made
 * of the app's bundle identifier plus ".Beacon". The store is created from the user folder on
 * first use unless one was installed with setSecretStore. Every call fetches it again under a
 * mutex, so an installed store applies to every later call. Failures are logged with the store's
 * error code and message, never the secret. A missing item on read is the one failure left
 * unlogged.
 */
#include "Beacon/Internals/Util/BCKeychainUtil.h"

#include <mutex>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/app/app_identity.h"

namespace {

std::mutex& storeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<platform::SecretStore>& installedStore() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static auto* const store = new std::shared_ptr<platform::SecretStore>();
  return *store;
}

// Failures are logged with what the store says, never with the secret itself.
template <typename T>
void logFailure(const char* what, const std::string& key, const platform::Result<T>& result) {
  BCLogError(kBCLogTag, std::string(what) + " \"" + key + "\" failed (" + std::to_string(result.error().code) +
                            "): " + result.errorMessage());
}

}  // namespace

const std::string& BCKeychainUtil::serviceName() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static const auto* const name = new std::string(platform::AppIdentity::main().bundleIdentifier + ".Beacon");
  return *name;
}

// Returns a copy of the shared pointer, so a caller keeps its store alive even if setSecretStore
// replaces it meanwhile.
std::shared_ptr<platform::SecretStore> BCKeychainUtil::secretStore() {
  std::lock_guard<std::mutex> lock(storeMutex());
  if (!installedStore())
    installedStore() = std::make_shared<platform::SecretStore>(platform::SecretStore::userFolder());
  return installedStore();
}

// Installing null makes the next secretStore call create the default store again.
void BCKeychainUtil::setSecretStore(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard<std::mutex> lock(storeMutex());
  installedStore() = std::move(store);
}

bool BCKeychainUtil::storeString(const std::string& string, const std::string& key) {
  return storeString(string, key, serviceName());
}

bool BCKeychainUtil::storeString(const std::string& string, const std::string& key, const std::string& service) {
  auto result = secretStore()->set(service, key, string);
  if (!result.ok()) logFailure("Storing the secret item", key, result);
  return result.ok();
}

std::optional<std::string> BCKeychainUtil::storeStringIfAbsent(const std::string& string, const std::string& key) {
  auto result = secretStore()->addIfAbsent(serviceName(), key, string);
  if (!result.ok()) {
    logFailure("Storing the secret item", key, result);
    return std::nullopt;
  }
  return std::move(result).value();
}

std::optional<std::string> BCKeychainUtil::stringForKey(const std::string& key) {
  return stringForKey(key, serviceName());
}

std::optional<std::string> BCKeychainUtil::stringForKey(const std::string& key, const std::string& service) {
  auto result = secretStore()->find(service, key);
  if (result.ok()) return std::move(result).value();
  // ItemNotFound is the normal result for an absent key, so only other failures are logged; both
  // return none.
  if (!platform::failedWithStatus(result, platform::SecretStatus::ItemNotFound))
    logFailure("Reading the secret item", key, result);
  return std::nullopt;
}

std::optional<std::string> BCKeychainUtil::deleteStringForKey(const std::string& key) {
  return deleteStringForKey(key, serviceName());
}

// Reads the item first so the removed value can be returned; an absent or unreadable item returns
// none and nothing is removed.
std::optional<std::string> BCKeychainUtil::deleteStringForKey(const std::string& key, const std::string& service) {
  auto value = stringForKey(key, service);
  if (!value) return std::nullopt;
  auto result = secretStore()->remove(service, key);
  if (!result.ok()) {
    logFailure("Deleting the secret item", key, result);
    return std::nullopt;
  }
  return value;
}

// Removes only the items under serviceName(); items written through the overloads with another
// service are left alone.
bool BCKeychainUtil::clear() {
  auto result = secretStore()->removeAll(serviceName());
  if (!result.ok()) logFailure("Clearing the secret items of", serviceName(), result);
  return result.ok();
}
