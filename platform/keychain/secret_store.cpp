#include "platform/keychain/secret_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/file_io.h"

namespace platform {
namespace {

constexpr int kFormatVersion = 1;

SecretResult failure(SecretStatus status, std::string message) {
  return SecretResult{status, std::move(message)};
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The owner and mode rule for the folder and the file: ours, and nothing for group or others.
SecretResult checkOwnerAndMode(const struct stat& st, const std::filesystem::path& path,
                               const char* what) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return failure(SecretStatus::UnsafeStore,
                   "secret store " + std::string(what) + " " + path.string() +
                       " is refused: it must belong to uid " + std::to_string(::geteuid()) +
                       " and be closed to group and others (found uid " +
                       std::to_string(st.st_uid) + ", mode " + octal(st.st_mode) + ")");
  return {};
}

// Checks the folder; with `create`, makes it (mode 0700) when it is missing.
SecretResult checkFolder(const std::filesystem::path& folder, bool create, bool* exists) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return failure(SecretStatus::IOError, folder.string() + ": " + errnoText(errno));
    if (!create) {
      *exists = false;
      return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return failure(SecretStatus::IOError, folder.parent_path().string() + ": " + ec.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return failure(SecretStatus::IOError, folder.string() + ": " + errnoText(errno));
    if (::lstat(folder.c_str(), &st) != 0)
      return failure(SecretStatus::IOError, folder.string() + ": " + errnoText(errno));
  }
  if (S_ISLNK(st.st_mode))
    return failure(SecretStatus::UnsafeStore,
                   "secret store folder " + folder.string() + " is refused: it is a symbolic link");
  if (!S_ISDIR(st.st_mode))
    return failure(SecretStatus::UnsafeStore,
                   "secret store folder " + folder.string() + " is refused: it is not a folder");
  *exists = true;
  return checkOwnerAndMode(st, folder, "folder");
}

// Holds the store's lock file for the duration of one operation, so that processes sharing the
// store never interleave a read and a write.
class StoreLock {
 public:
  StoreLock(const std::filesystem::path& folder, bool exclusive) {
    auto path = folder / ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = failure(errno == ELOOP ? SecretStatus::UnsafeStore : SecretStatus::IOError,
                       path.string() + ": " + errnoText(errno));
      return;
    }
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      error_ = failure(SecretStatus::IOError, path.string() + ": " + errnoText(errno));
      return;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  const SecretResult& result() const { return error_; }

 private:
  int fd_ = -1;
  SecretResult error_;
};

using Items = nlohmann::json;  // array of {"service", "account", "value"}

SecretResult load(const std::filesystem::path& file, Items* items) {
  *items = Items::array();
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP)
      return failure(SecretStatus::UnsafeStore,
                     "secret store file " + file.string() + " is refused: it is a symbolic link");
    return failure(SecretStatus::IOError, file.string() + ": " + errnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return failure(SecretStatus::IOError, file.string() + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode))
    return failure(SecretStatus::UnsafeStore,
                   "secret store file " + file.string() + " is refused: it is not a regular file");
  if (auto check = checkOwnerAndMode(st, file, "file"); !check.ok()) return check;

  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(SecretStatus::IOError, file.string() + ": " + errnoText(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto* list = document.is_object() && document.contains("items") ? &document["items"] : nullptr;
  if (list == nullptr || !list->is_array())
    return failure(SecretStatus::IOError,
                   "secret store file " + file.string() + " is unreadable; it is left untouched");
  for (const auto& item : *list) {
    if (item.is_object() && item.value("service", nlohmann::json()).is_string() &&
        item.value("account", nlohmann::json()).is_string() &&
        item.value("value", nlohmann::json()).is_string())
      items->push_back(item);
  }
  return {};
}

SecretResult save(const std::filesystem::path& folder, const std::filesystem::path& file,
                  const Items& items) {
  std::string text;
  try {
    text = nlohmann::json{{"version", kFormatVersion}, {"items", items}}.dump(2);
  } catch (const nlohmann::json::exception&) {
    return failure(SecretStatus::InvalidValue, "a secret, service or account is not UTF-8 text");
  }
  text.push_back('\n');

  FileResult written;
  try {
    written = writeFile(file, std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        /*atomically=*/true, 0600);
  } catch (const std::exception& error) {  // no random name for the temporary file
    return failure(SecretStatus::IOError, file.string() + ": " + error.what());
  }
  if (!written) return failure(SecretStatus::IOError, written.error);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // the rename itself survives a power loss
  return {};
}

Items::iterator findItem(Items& items, const std::string& service, const std::string& account) {
  for (auto it = items.begin(); it != items.end(); ++it)
    if ((*it)["service"] == service && (*it)["account"] == account) return it;
  return items.end();
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path SecretStore::userFolder() {
  return userDataDirectory() / AppIdentity::main().bundleIdentifier / "secrets";
}

SecretResult SecretStore::add(const std::string& service, const std::string& account,
                              const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  bool exists = false;
  if (auto check = checkFolder(folder_, true, &exists); !check.ok()) return check;
  StoreLock lock(folder_, true);
  if (!lock.result().ok()) return lock.result();
  Items items;
  if (auto loaded = load(file(), &items); !loaded.ok()) return loaded;
  if (findItem(items, service, account) != items.end())
    return failure(SecretStatus::DuplicateItem, "an item for this service and account exists");
  items.push_back({{"service", service}, {"account", account}, {"value", value}});
  return save(folder_, file(), items);
}

SecretResult SecretStore::find(const std::string& service, const std::string& account,
                               std::string* value) const {
  std::lock_guard<std::mutex> guard(mutex_);
  bool exists = false;
  if (auto check = checkFolder(folder_, false, &exists); !check.ok()) return check;
  if (!exists) return failure(SecretStatus::ItemNotFound, "no such item");
  StoreLock lock(folder_, false);
  if (!lock.result().ok()) return lock.result();
  Items items;
  if (auto loaded = load(file(), &items); !loaded.ok()) return loaded;
  auto it = findItem(items, service, account);
  if (it == items.end()) return failure(SecretStatus::ItemNotFound, "no such item");
  if (value != nullptr) *value = (*it)["value"].get<std::string>();
  return {};
}

SecretResult SecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> guard(mutex_);
  bool exists = false;
  if (auto check = checkFolder(folder_, false, &exists); !check.ok()) return check;
  if (!exists) return failure(SecretStatus::ItemNotFound, "no such item");
  StoreLock lock(folder_, true);
  if (!lock.result().ok()) return lock.result();
  Items items;
  if (auto loaded = load(file(), &items); !loaded.ok()) return loaded;
  auto it = findItem(items, service, account);
  if (it == items.end()) return failure(SecretStatus::ItemNotFound, "no such item");
  items.erase(it);
  return save(folder_, file(), items);
}

SecretResult SecretStore::removeAll(const std::string& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  bool exists = false;
  if (auto check = checkFolder(folder_, false, &exists); !check.ok()) return check;
  if (!exists) return {};
  StoreLock lock(folder_, true);
  if (!lock.result().ok()) return lock.result();
  Items items;
  if (auto loaded = load(file(), &items); !loaded.ok()) return loaded;
  Items kept = Items::array();
  for (auto& item : items)
    if (item["service"] != service) kept.push_back(item);
  if (kept.size() == items.size()) return {};
  return save(folder_, file(), kept);
}

}  // namespace platform
