#pragma once
// Short secret strings kept in the user's secret store (platform/keychain), addressed by a key
// (the item's account) under a service name: by default the bundle identifier followed by
// ".Beacon". The store is a file protected by the file system's permissions.

#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/secret_store.h"

class BCKeychainUtil {
 public:
  BCKeychainUtil() = delete;

  // True when stored; an existing item under the key is replaced, in one atomic write (a crash
  // leaves the old or the new string, never none).
  static bool storeString(const std::string& string, const std::string& key);
  static bool storeString(const std::string& string, const std::string& key, const std::string& serviceName);
  // Stores the string unless an item exists under the key (default service name), in one step
  // no other process can split, and answers the string stored now: `string` when it was added,
  // the existing one otherwise. Never replaces. None when the store failed (logged).
  static std::optional<std::string> storeStringIfAbsent(const std::string& string, const std::string& key);
  // The stored string, or none.
  static std::optional<std::string> stringForKey(const std::string& key);
  static std::optional<std::string> stringForKey(const std::string& key, const std::string& serviceName);
  // Removes the item and answers the string it held; none when there was none.
  static std::optional<std::string> deleteStringForKey(const std::string& key);
  static std::optional<std::string> deleteStringForKey(const std::string& key, const std::string& serviceName);
  // Removes every item of the default service; true when all are gone.
  static bool clear();

  // "<bundle identifier>.Beacon", worked out once per process.
  static const std::string& serviceName();

  // The store in use: the user's store unless replaced (tests point it at a folder of their own).
  static std::shared_ptr<platform::SecretStore> secretStore();
  static void setSecretStore(std::shared_ptr<platform::SecretStore> store);
};
