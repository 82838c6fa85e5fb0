/*
 * Answers questions about one path on disk. Names come from the path itself, dates and size from
 * statx, and kind and package status from the extension and a directory test; a query gives none
 * when the file cannot be read. children() lists a folder's visible entries once, reuses node
 * objects that match by path, and sorts them with an ICU collator built once and shared.
 * invalidateChildren() marks the cached subtree for re-reading, and formatByteCount renders sizes
 * in decimal units.
 */
#include "switcher/file_system_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace fs = std::filesystem;

namespace {

std::optional<struct statx> statFile(const fs::path& p) {
  struct statx st {};
  // The birth time is asked for along with the basic stats, but it is filled in only when stx_mask
  // reports it, so callers must check the mask.
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::nullopt;
  return st;
}

platform::Date toDate(const struct statx_timestamp& t) {
  // Whole seconds times 10^9 plus the nanosecond part: 2 s and 5 ns give 2000000005.
  return platform::dateFromUnixNanoseconds(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
}

bool isPackageExtension(const std::string& ext) {
  static const char* const packages[] = {".app", ".bundle", ".framework", ".plugin", ".kext"};
  for (const char* p : packages)
    if (ext == p) return true;
  return false;
}

icu::Collator* collator() {
  static std::once_flag once;
  static std::unique_ptr<icu::Collator> shared;
  // call_once builds the collator on the first comparison from any thread; a failed creation
  // leaves it null, so every later comparison falls back to byte order.
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    // Without a language setting the locale is POSIX, whose collation is plain code-point order;
    // the file lists then follow the common (root) ordering instead.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    shared.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !shared) {
      shared.reset();
      return;
    }
    // Case- and width-insensitive (differences above the secondary strength are ignored),
    // digits compared by their numeric value.
    shared->setStrength(icu::Collator::SECONDARY);
    shared->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  });
  return shared.get();
}

}  // namespace

bool displayNameLess(const std::string& a, const std::string& b) {
  if (icu::Collator* c = collator()) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = c->compareUTF8(a, b, status);
    if (U_SUCCESS(status)) {
      // Forced ordering: names equal to the collator still sort in a fixed way.
      if (r == UCOL_EQUAL) return a < b;
      return r == UCOL_LESS;
    }
  }
  return a < b;
}

std::optional<std::string> FileSystemNode::executableName() const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symbolic link still counts as present; a
  // failed lookup counts as absent and gives none.
  if (!fs::exists(fs::symlink_status(url_, ec))) return std::nullopt;
  std::string name = url_.filename().string();
  if (name.empty()) name = url_.parent_path().filename().string();  // a folder path ending in "/"
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> FileSystemNode::displayName() const { return executableName(); }

std::optional<std::string> FileSystemNode::filename() const {
  auto name = displayName();
  if (!name) return std::nullopt;
  return fs::path(*name).stem().string();
}

platform::Image FileSystemNode::icon() const {
  const auto name = filename().value_or("?");
  // Packages get the file colour, not the folder colour; the letter is the name's first byte, or ?
  // when there is no name.
  const bool dir = isDirectory().value_or(false) && !isPackage().value_or(false);
  return platform::Image::generatedIcon(dir ? platform::Color{0.35, 0.62, 0.93, 1} : platform::Color{0.6, 0.6, 0.62, 1},
                                        name.substr(0, 1));
}

std::optional<std::string> FileSystemNode::documentKind() const {
  const auto dir = isDirectory();
  if (!dir) return std::nullopt;
  if (*dir) {
    // Only .app is an application; other package extensions give Package and plain folders give
    // Folder, while a file such as notes.txt gives TXT document.
    if (url_.extension() == ".app") return "Application";
    return isPackage().value_or(false) ? "Package" : "Folder";
  }
  std::string ext = url_.extension().string();
  if (ext.empty()) return "Document";
  ext = ext.substr(1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
  return ext + " document";
}

std::optional<platform::Date> FileSystemNode::creationDate() const {
  auto st = statFile(url_);
  if (!st || !(st->stx_mask & STATX_BTIME)) return std::nullopt;
  return toDate(st->stx_btime);
}

std::optional<platform::Date> FileSystemNode::addedDate() const {
  return std::nullopt;  // the file system keeps no date of addition to a folder
}

std::optional<platform::Date> FileSystemNode::modificationDate() const {
  auto st = statFile(url_);
  if (!st) return std::nullopt;
  return toDate(st->stx_mtime);
}

std::optional<platform::Date> FileSystemNode::lastOpened() const {
  return std::nullopt;  // no metadata index records last use here
}

std::optional<uint64_t> FileSystemNode::size() const {
  auto st = statFile(url_);
  if (!st) return std::nullopt;
  return st->stx_size;
}

std::string FileSystemNode::formattedFileSize() const { return formatByteCount(size().value_or(0)); }

std::optional<bool> FileSystemNode::isDirectory() const {
  std::error_code ec;
  // status follows symbolic links, so a link to a folder counts as a folder, and a broken link
  // sets ec and gives none.
  const auto status = fs::status(url_, ec);
  if (ec) return std::nullopt;
  return fs::is_directory(status);
}

std::optional<bool> FileSystemNode::isPackage() const {
  const auto dir = isDirectory();
  if (!dir) return std::nullopt;
  return *dir && isPackageExtension(url_.extension().string());
}

const std::vector<std::shared_ptr<FileSystemNode>>& FileSystemNode::children() {
  if (internalChildren_ && !childrenDirty_) return *internalChildren_;
  std::vector<std::shared_ptr<FileSystemNode>> collected;
  std::error_code ec;
  // A read error ends the loop and keeps what was collected so far, so an unreadable folder gives
  // an empty list.
  for (fs::directory_iterator it(url_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;  // invisible entries
    auto node = std::make_shared<FileSystemNode>(it->path());
    // Reusing the existing node for the same path keeps its own cached children and any shared
    // pointers held elsewhere pointing at the listed node; the search is linear for each entry.
    if (internalChildren_) {
      for (const auto& existing : *internalChildren_)
        if (*existing == *node) {
          node = existing;
          break;
        }
    }
    collected.push_back(std::move(node));
  }
  // stable_sort keeps directory order only for identical names, such as two entries without a
  // display name, which compare as empty strings.
  std::stable_sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
    return displayNameLess(a->displayName().value_or(""), b->displayName().value_or(""));
  });
  childrenDirty_ = false;
  internalChildren_ = std::move(collected);
  return *internalChildren_;
}

bool FileSystemNode::openAction(platform::Workspace& workspace) const { return workspace.openURL(url_.string()); }

void FileSystemNode::invalidateChildren() {
  childrenDirty_ = true;
  // Only children already read are recursed into; subtrees never listed have nothing cached.
  if (internalChildren_)
    for (auto& c : *internalChildren_) c->invalidateChildren();
}

std::string formatByteCount(uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(bytes) / 1000;
  int u = 0;
  // Example: 1,234,567 bytes is 1234.567 KB, too large, so v becomes 1.234567 in MB and prints as
  // 1.2 MB; u stops at 5, so EB is the largest unit.
  while (v >= 999.95 && u < 5) {
    v /= 1000;
    ++u;
  }
  // 2,000,000 bytes gives exactly 2.0 in MB, whose zero fraction prints as 2 MB.
  char buf[32];
  // Whole kilobytes; one decimal from megabytes on, dropped when it is zero.
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  else if (v - static_cast<uint64_t>(v) < 0.05)
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}
