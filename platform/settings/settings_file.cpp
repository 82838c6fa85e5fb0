/*
 * Reads, classifies, encodes and locks the settings store's file. readSettingsFile records the
 * file's identity first, then sorts what it finds into Missing, Refused, Damaged or Settings. It
 * checks the envelope before decoding, so a torn file of the store's own is told apart from a
 * foreign one. SettingsFolderLock holds an exclusive flock on the folder while it lives, and its
 * result() must be checked before relying on the lock.
 */
#include "platform/settings/settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/app/file_identity.h"
#include "platform/app/file_io.h"
#include "platform/app/move_aside.h"
#include "platform/data/archive.h"

namespace platform::detail {
namespace {

// The envelope every keyed archive starts with: a file that begins with it is the store's own,
// even when the rest is torn or damaged.
constexpr char kEnvelope[4] = {'K', 'X', 'A', 'R'};

}  // namespace

SettingsFileIdentity SettingsFileIdentity::of(const std::filesystem::path& file) {
  SettingsFileIdentity identity;
  const std::optional<FileIdentity> found = fileIdentity(file);
  if (!found) return identity;
  identity.exists = true;
  identity.device = found->device;
  identity.inode = found->inode;
  identity.size = static_cast<off_t>(found->size);
  identity.modified = found->modified;
  return identity;
}

bool SettingsFileIdentity::operator==(const SettingsFileIdentity& other) const {
  if (exists != other.exists) return false;
  // Two missing files are equal; existing ones must match device, inode, size and modification
  // time to the nanosecond, so both a rename over the file (new inode) and an in-place rewrite
  // count as a change.
  return !exists || (device == other.device && inode == other.inode && size == other.size &&
                     modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec);
}

std::filesystem::path settingsFolderOf(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

SettingsFileContents readSettingsFile(const std::filesystem::path& file, std::size_t maxBytes) {
  SettingsFileContents contents;
  contents.identity = SettingsFileIdentity::of(file);
  auto bytes = readRegularFile(file, maxBytes);
  if (!bytes) {
    const FileReadProblem problem = readProblem(bytes.error());
    // Unreadable with no identity means the path could not even be stat'ed, which is taken as a
    // missing folder: an empty store that the first write creates.
    const bool noFolder = problem == FileReadProblem::Unreadable && !contents.identity.exists;
    if (problem == FileReadProblem::Missing || noFolder) return contents;  // written on first change
    contents.kind = SettingsFileContents::Kind::Refused;
    contents.problem = bytes.errorMessage();
    return contents;
  }
  // A zero-byte file counts as Missing, not Damaged, so it is never moved aside.
  if (bytes->empty()) return contents;  // an empty file holds no settings: nothing to keep
  // Fewer than four bytes, or a different start, marks a foreign file, which is refused rather
  // than quarantined.
  const bool ours = bytes->size() >= sizeof kEnvelope && std::equal(std::begin(kEnvelope), std::end(kEnvelope),
                                                                    reinterpret_cast<const char*>(bytes->data()));
  if (!ours) {
    contents.kind = SettingsFileContents::Kind::Refused;
    contents.problem = file.string() + ": is not a settings file";
    return contents;
  }
  auto value = KeyedUnarchiver::unarchiveValue(*bytes);
  // An archive that decodes to something other than a dictionary is Damaged, just like one that
  // fails to decode.
  if (!value || !value->isDictionary()) {
    contents.kind = SettingsFileContents::Kind::Damaged;
    contents.problem = file.string() + ": " + (value ? "holds no settings dictionary" : value.errorMessage());
    return contents;
  }
  contents.kind = SettingsFileContents::Kind::Settings;
  contents.values = std::move(*value->asDictionary());
  return contents;
}

Result<std::filesystem::path> quarantineSettingsFile(const std::filesystem::path& file) {
  // Only a regular file is ever moved: the caller checked.
  return moveAside(file);
}

Result<std::vector<std::uint8_t>> encodeSettings(const ValueDictionary& values) {
  return KeyedArchiver::archiveValue(Value(values));
}

SettingsFolderLock::SettingsFolderLock(const std::filesystem::path& folder) {
  fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    result_ = fileError("cannot open folder", folder.string(), errno);
    return;
  }
  // flock waits until the lock is free. An interrupting signal retries the wait; any other error
  // is kept in result_, and the lock is then not held.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    result_ = fileError("cannot lock folder", folder.string(), errno);
    return;
  }
}

SettingsFolderLock::~SettingsFolderLock() = default;

}  // namespace platform::detail
