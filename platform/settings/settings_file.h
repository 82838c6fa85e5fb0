#pragma once
// Internal to the settings store: its file on disk. Reading tells the store's own file (a keyed
// archive of one dictionary, recognised by its envelope) from anything else that may sit at the
// path; writing happens under an advisory lock on the folder, so processes sharing the file take
// turns at read-modify-write.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/unique_fd.h"
#include "platform/data/result.h"
#include "platform/data/value.h"

namespace platform::detail {

// Enough of a file's status to notice that another process replaced or changed it.
struct SettingsFileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static SettingsFileIdentity of(const std::filesystem::path& file);
  bool operator==(const SettingsFileIdentity& other) const;
};

struct SettingsFileContents {
  enum class Kind {
    Missing,   // nothing there (or no folder): an empty store
    Settings,  // a settings file, read
    Damaged,   // the store's own file, but it cannot be decoded: it may be moved aside
    Refused,   // anything else: a folder, device, FIFO, link, file of another format, unreadable
  };
  Kind kind = Kind::Missing;
  ValueDictionary values;
  std::string problem;  // for Damaged and Refused: "FILE: what is wrong"
  SettingsFileIdentity identity;
};

// The folder the settings file lives in ("." for a bare name).
std::filesystem::path settingsFolderOf(const std::filesystem::path& file);

// Reads the file; one larger than `maxBytes` is not one of ours (Refused).
SettingsFileContents readSettingsFile(const std::filesystem::path& file, std::size_t maxBytes);

// Renames a damaged settings file to "<file>.corrupt-<UTC time>"; answers the new name, or why
// it could not be moved.
Result<std::filesystem::path> quarantineSettingsFile(const std::filesystem::path& file);

// The encoded form of a settings dictionary; fails only for values nested too deep.
Result<std::vector<std::uint8_t>> encodeSettings(const ValueDictionary& values);

// An exclusive advisory lock on the settings folder, held for one read-modify-write.
class SettingsFolderLock {
 public:
  explicit SettingsFolderLock(const std::filesystem::path& folder);
  ~SettingsFolderLock();
  SettingsFolderLock(const SettingsFolderLock&) = delete;
  SettingsFolderLock& operator=(const SettingsFolderLock&) = delete;
  const Result<void>& result() const { return result_; }

 private:
  UniqueFd fd_;
  Result<void> result_;
};

}  // namespace platform::detail
