#pragma once
// A per-user store of small secrets, addressed by service and account, with the duplicate
// handling of a system keychain's generic-password items.
//
// The secrets sit in one file, "keychain.json", in a folder of its own (mode 0700) under the
// user's data directory (see userFolder()); the file has mode 0600 and is replaced atomically on
// every change. The folder is opened once per operation without following links, checked through
// that descriptor, and every file is reached through it, so swapping the folder for a link midway
// redirects nothing. The store is refused, with a clear error, when the file or its folder is not
// owned by this user, is open to others, or is not a regular file / folder (a FIFO never blocks
// it). Processes sharing the store take a lock file in the folder for each operation. The
// protection is the file system's permissions: anyone who can read the user's files can read
// these secrets.
//
// Entries and fields this version does not understand (a newer version's) are kept as they are
// on every write; a file whose version is newer than this one's is read but never rewritten.

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/data/result.h"

namespace platform {

// The codes of the store's errors (domain kSecretStoreErrorDomain), numbered as the system
// keychain numbers them so callers can keep their checks.
enum class SecretStatus : int {
  Success = 0,
  DuplicateItem = -25299,
  ItemNotFound = -25300,
  IOError = -36,
  UnsafeStore = -25293,  // the file or folder has the wrong owner, mode or type, or is a link
  InvalidValue = -50,    // a value or name that is not UTF-8 text, or an item this version
                         // cannot read
  NewerFormat = -61,     // written by a newer version: readable, but this version never writes it
};

// Whether the result failed with that status of the store.
template <typename T>
bool failedWithStatus(const Result<T>& result, SecretStatus status) {
  return result.failedWith(kSecretStoreErrorDomain, static_cast<std::int64_t>(status));
}

class SecretStore {
 public:
  // A store whose file lives in `folder` (created with mode 0700 when missing, its missing
  // parents too).
  explicit SecretStore(std::filesystem::path folder);

  // The user's store folder: "secrets" in the application's folder of the user's data directory
  // ($XDG_DATA_HOME/<bundle identifier>/secrets), worked out from the environment at each call.
  static std::filesystem::path userFolder();

  // Adds an item; DuplicateItem when one exists for the service and account.
  Result<void> add(const std::string& service, const std::string& account, const std::string& value);
  // Adds the item unless one exists, in one step that other processes cannot split, and answers
  // the value stored now: `value` when it was added, the existing one otherwise. Never replaces.
  Result<std::string> addIfAbsent(const std::string& service, const std::string& account, const std::string& value);
  // Adds the item or replaces the value of the existing one, in one atomic write (a crash leaves
  // the old or the new value, never none).
  Result<void> set(const std::string& service, const std::string& account, const std::string& value);
  // An item's value; ItemNotFound when there is none.
  Result<std::string> find(const std::string& service, const std::string& account) const;
  // Removes an item; ItemNotFound when there is none.
  Result<void> remove(const std::string& service, const std::string& account);
  // Removes every item of a service (success also when there was none).
  Result<void> removeAll(const std::string& service);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "keychain.json"; }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path folder_;
};

}  // namespace platform
