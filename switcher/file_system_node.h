#pragma once
// A file or folder on disk and the questions the switcher asks about it (names, kind, dates,
// size, children sorted as people expect).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/value.h"
#include "platform/desktop/image.h"
#include "platform/desktop/workspace.h"

class FileSystemNode {
 public:
  explicit FileSystemNode(std::filesystem::path url) : url_(std::move(url)) {}

  const std::filesystem::path& URL() const { return url_; }
  bool operator==(const FileSystemNode& o) const { return url_ == o.url_; }
  size_t hash() const { return std::filesystem::hash_value(url_); }
  std::string description() const { return "FileSystemNode - " + url_.string(); }

  // The file's name; none when it cannot be read (the file is gone) or is empty.
  std::optional<std::string> executableName() const;
  // The name shown to people; none when it cannot be read or is empty.
  std::optional<std::string> displayName() const;
  // displayName without its extension.
  std::optional<std::string> filename() const;
  std::optional<std::string> displayNameWithoutExt() const { return filename(); }
  platform::Image icon() const;
  std::optional<std::string> documentKind() const;
  std::optional<platform::Date> creationDate() const;
  std::optional<platform::Date> addedDate() const;
  std::optional<platform::Date> modificationDate() const;
  std::optional<platform::Date> lastOpened() const;
  std::optional<uint64_t> size() const;
  std::string formattedFileSize() const;
  std::optional<bool> isDirectory() const;
  std::optional<bool> isPackage() const;

  // The visible children, sorted by display name (case- and width-insensitive, digits compared
  // as numbers); cached until invalidateChildren(), and node objects kept across re-reads.
  const std::vector<std::shared_ptr<FileSystemNode>>& children();
  void invalidateChildren();
  bool childrenDirty() const { return childrenDirty_; }
  // Opens the file with the workspace; false when there is no such file.
  bool openAction(platform::Workspace& workspace) const;

 private:
  std::filesystem::path url_;
  bool childrenDirty_ = false;
  std::optional<std::vector<std::shared_ptr<FileSystemNode>>> internalChildren_;
};

// The byte count in the file style: decimal units, "Zero KB", "N bytes", "N KB", "N.N MB", ...
std::string formatByteCount(uint64_t bytes);
// Compares two names as the file lists sort them, for the current locale.
bool displayNameLess(const std::string& a, const std::string& b);
