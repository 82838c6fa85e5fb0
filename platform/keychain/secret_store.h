#pragma once
// A per-user store of small secrets, addressed by service and account, with the duplicate
// handling of a system keychain's generic-password items.
//
// The secrets sit in one file, "keychain.json", in a folder of its own (mode 0700) under the
// user's data directory (see userFolder()); the file has mode 0600 and is replaced atomically on
// every change. It is opened without following links and refused, with a clear error, when the
// file or its folder is not owned by this user or is open to others. The protection is the file system's permissions:
// anyone who can read the user's files can read these secrets.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// Status codes, numbered as the system keychain numbers them so callers can keep their checks.
enum class SecretStatus : int {
  Success = 0,
  DuplicateItem = -25299,
  ItemNotFound = -25300,
  IOError = -36,
  UnsafeStore = -25293,  // the file or folder has the wrong owner or mode, or is a link
  InvalidValue = -50,    // a value or name that is not UTF-8 text
};

struct SecretResult {
  SecretStatus status = SecretStatus::Success;
  std::string message;  // why it failed; empty on success
  bool ok() const { return status == SecretStatus::Success; }
};

class SecretStore {
 public:
  // A store whose file lives in `folder` (created with mode 0700 when missing).
  explicit SecretStore(std::filesystem::path folder);

  // The user's store folder: "secrets" in the application's folder of the user's data directory
  // ($XDG_DATA_HOME/<bundle identifier>/secrets), worked out from the environment at each call.
  static std::filesystem::path userFolder();

  // Adds an item; DuplicateItem when one exists for the service and account.
  SecretResult add(const std::string& service, const std::string& account,
                   const std::string& value);
  // Reads an item's value; ItemNotFound when there is none.
  SecretResult find(const std::string& service, const std::string& account,
                    std::string* value) const;
  // Removes an item; ItemNotFound when there is none.
  SecretResult remove(const std::string& service, const std::string& account);
  // Removes every item of a service (success also when there was none).
  SecretResult removeAll(const std::string& service);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "keychain.json"; }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path folder_;
};

}  // namespace platform
