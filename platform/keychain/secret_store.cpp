#include "platform/keychain/secret_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/file_io.h"
#include "platform/app/unique_fd.h"
#include "platform/data/json.h"

namespace platform {
namespace {

using Json = nlohmann::ordered_json;  // keeps the file's own order of entries and fields

constexpr std::int64_t kFormatVersion = 1;
constexpr const char* kFileName = "keychain.json";
constexpr const char* kLockName = ".lock";

Error storeError(SecretStatus status, std::string message) {
  return Error(kSecretStoreErrorDomain, static_cast<std::int64_t>(status), std::move(message));
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

Error systemError(const std::filesystem::path& path, int error) {
  return storeError(SecretStatus::IOError, path.string() + ": " + errnoText(error));
}

Error notFound() { return storeError(SecretStatus::ItemNotFound, "no such item"); }

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

using Fd = UniqueFd;

// The owner and mode rule for the folder and the file: ours, and nothing for group or others.
Result<void> checkOwnerAndMode(const struct stat& st, const std::filesystem::path& path, const char* what) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return storeError(SecretStatus::UnsafeStore, "secret store " + std::string(what) + " " + path.string() +
                                                     " is refused: it must belong to uid " +
                                                     std::to_string(::geteuid()) +
                                                     " and be closed to group and others (found uid " +
                                                     std::to_string(st.st_uid) + ", mode " + octal(st.st_mode) + ")");
  return {};
}

// Opens the store's folder without following a link and checks it through the descriptor, so
// that what was checked is what every later step uses. With `create`, a missing folder (and its
// missing parents) is made with mode 0700; without, a missing folder leaves `folderFd` at -1.
Result<void> openFolder(const std::filesystem::path& folder, bool create, Fd* folderFd) {
  bool created = false;
  if (create) {
    // Exactly 0700 for each missing parent, whatever the umask; the folder itself below.
    if (auto parents = createDirectories(folder.parent_path(), 0700); !parents)
      return storeError(SecretStatus::IOError, parents.errorMessage());
    created = ::mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return systemError(folder, errno);
  }
  folderFd->reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folderFd->get() < 0) {
    const int error = errno;
    if (error == ENOENT && !create) return {};
    struct stat st {};
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0)
      return storeError(SecretStatus::UnsafeStore,
                        "secret store folder " + folder.string() +
                            " is refused: " + (S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a folder"));
    return systemError(folder, error);
  }
  if (created && ::fchmod(folderFd->get(), 0700) != 0) return systemError(folder, errno);
  struct stat st {};
  if (::fstat(folderFd->get(), &st) != 0) return systemError(folder, errno);
  return checkOwnerAndMode(st, folder, "folder");
}

// Opens a file of the folder without blocking (a FIFO planted there must not hang the caller)
// and without following a link, and accepts only a regular file of ours, closed to others.
// A missing file without O_CREAT leaves `fd` at -1.
Result<void> openStoreFile(int folderFd, const std::filesystem::path& path, int flags, Fd* fd) {
  fd->reset(::openat(folderFd, path.filename().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd->get() < 0) {
    if (errno == ENOENT && (flags & O_CREAT) == 0) return {};
    if (errno == ELOOP)
      return storeError(SecretStatus::UnsafeStore,
                        "secret store file " + path.string() + " is refused: it is a symbolic link");
    return systemError(path, errno);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return systemError(path, errno);
  if (!S_ISREG(st.st_mode))
    return storeError(SecretStatus::UnsafeStore,
                      "secret store file " + path.string() + " is refused: it is not a regular file");
  return checkOwnerAndMode(st, path, "file");
}

// Holds the store's lock file for the duration of one operation, so that processes sharing the
// store never interleave a read and a write.
Result<void> lockStore(int folderFd, const std::filesystem::path& folder, bool exclusive, Fd* lock) {
  const auto path = folder / kLockName;
  if (auto opened = openStoreFile(folderFd, path, O_RDWR | O_CREAT, lock); !opened) return opened;
  while (::flock(lock->get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return systemError(path, errno);
  }
  return {};
}

struct Document {
  Json json;           // {"version": n, "items": [...], and whatever else a newer version added}
  bool newer = false;  // written by a newer version: never rewritten by this one
};

Json& items(Document& document) { return document.json["items"]; }

Result<Document> load(int folderFd, const std::filesystem::path& file) {
  Document document;
  Fd fd;
  if (auto opened = openStoreFile(folderFd, file, O_RDONLY, &fd); !opened) return std::move(opened).error();
  if (fd.get() < 0) {
    document.json = Json{{"version", kFormatVersion}, {"items", Json::array()}};
    return document;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(file, errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const auto unreadable = [&](const std::string& why) {
    return storeError(SecretStatus::IOError,
                      "secret store file " + file.string() + " is unreadable (" + why + "); it is left untouched");
  };
  auto parsed = parseOrderedJson(text);
  if (!parsed) return unreadable(parsed.errorMessage());
  document.json = std::move(parsed).value();
  if (!document.json.is_object()) return unreadable("not a JSON object");
  auto list = document.json.find("items");
  if (list == document.json.end() || !list->is_array()) return unreadable("no list of items");
  auto version = document.json.find("version");
  if (version != document.json.end()) {
    if (!version->is_number_integer() || version->get<std::int64_t>() < 1)
      return unreadable("its version is not a positive whole number");
    document.newer = version->get<std::int64_t>() > kFormatVersion;
  }
  return document;
}

// The path of a file of the folder reached through the folder's open descriptor, so a folder
// swapped for a link after it was checked cannot redirect the write.
std::filesystem::path throughDescriptor(int folderFd, const std::filesystem::path& file) {
  static const bool haveProc = ::access("/proc/self/fd", X_OK) == 0;
  if (!haveProc) return file;
  return std::filesystem::path("/proc/self/fd") / std::to_string(folderFd) / file.filename();
}

Result<void> save(int folderFd, const std::filesystem::path& file, const Document& document) {
  if (document.newer)
    return storeError(SecretStatus::NewerFormat,
                      "secret store file " + file.string() + " was written by a newer version (" +
                          document.json["version"].dump() + "); this version does not change it");
  auto text = writeJson(document.json, JsonWriteOptions{.indent = 2, .invalidUtf8 = Utf8Policy::Fail});
  if (!text) return storeError(SecretStatus::InvalidValue, "a secret, service or account is not UTF-8 text");
  text->push_back('\n');
  // The shared atomic write: a temporary beside the file, flushed, renamed over it, and the
  // folder synced, so a crash leaves the old or the new store and never a torn one.
  const auto target = throughDescriptor(folderFd, file);
  auto written = writeFile(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
      /*atomically=*/true, 0600);
  if (!written) {
    std::string message = written.errorMessage();
    const std::string shown = target.parent_path().string();
    if (auto at = message.find(shown); at != std::string::npos)
      message.replace(at, shown.size(), file.parent_path().string());
    return storeError(SecretStatus::IOError, message);
  }
  return {};
}

bool isStringField(const Json& item, const char* name) {
  auto field = item.find(name);
  return field != item.end() && field->is_string();
}

// The item for the service and account. An entry that is not an object, or whose service or
// account is not text, belongs to no one this version can name, and is kept as it is.
Json::iterator findItem(Json& list, const std::string& service, const std::string& account) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->is_object() && isStringField(*it, "service") && isStringField(*it, "account") &&
        (*it)["service"] == service && (*it)["account"] == account)
      return it;
  }
  return list.end();
}

Result<std::string> valueOf(const Json& item) {
  if (!isStringField(item, "value"))
    return storeError(SecretStatus::InvalidValue, "the item's value is not text (written by a newer version?)");
  return item["value"].get<std::string>();
}

Json newItem(const std::string& service, const std::string& account, const std::string& value) {
  return Json{{"service", service}, {"account", account}, {"value", value}};
}

// One operation on the store: the folder opened and checked, the lock held, the file loaded.
// Without `create`, a missing folder leaves `folderFd` at -1 and the document empty.
struct Session {
  Fd folderFd;
  Fd lock;
  Document document;

  Result<void> open(const std::filesystem::path& folder, const std::filesystem::path& file, bool create,
                    bool exclusive) {
    if (auto opened = openFolder(folder, create, &folderFd); !opened) return opened;
    if (folderFd.get() < 0) return {};
    if (auto locked = lockStore(folderFd.get(), folder, exclusive, &lock); !locked) return locked;
    auto loaded = load(folderFd.get(), file);
    if (!loaded) return std::move(loaded).error();
    document = std::move(loaded).value();
    return {};
  }
  bool missing() const { return folderFd.get() < 0; }
  Json& list() { return items(document); }
  Result<void> save(const std::filesystem::path& file) { return platform::save(folderFd.get(), file, document); }
};

}  // namespace

SecretStore::SecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path SecretStore::userFolder() {
  return userDataDirectory() / AppIdentity::main().bundleIdentifier / "secrets";
}

Result<void> SecretStore::add(const std::string& service, const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  Session session;
  if (auto opened = session.open(folder_, file(), true, true); !opened) return opened;
  if (findItem(session.list(), service, account) != session.list().end())
    return storeError(SecretStatus::DuplicateItem, "an item for this service and account exists");
  session.list().push_back(newItem(service, account, value));
  return session.save(file());
}

Result<std::string> SecretStore::addIfAbsent(const std::string& service, const std::string& account,
                                             const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  Session session;
  if (auto opened = session.open(folder_, file(), true, true); !opened) return std::move(opened).error();
  if (auto it = findItem(session.list(), service, account); it != session.list().end()) return valueOf(*it);
  session.list().push_back(newItem(service, account, value));
  if (auto saved = session.save(file()); !saved) return std::move(saved).error();
  return value;
}

Result<void> SecretStore::set(const std::string& service, const std::string& account, const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex_);
  Session session;
  if (auto opened = session.open(folder_, file(), true, true); !opened) return opened;
  if (auto it = findItem(session.list(), service, account); it != session.list().end())
    (*it)["value"] = value;  // the item's other fields stay as they are
  else
    session.list().push_back(newItem(service, account, value));
  return session.save(file());
}

Result<std::string> SecretStore::find(const std::string& service, const std::string& account) const {
  std::lock_guard<std::mutex> guard(mutex_);
  Session session;
  if (auto opened = session.open(folder_, file(), false, false); !opened) return std::move(opened).error();
  if (session.missing()) return notFound();
  auto it = findItem(session.list(), service, account);
  if (it == session.list().end()) return notFound();
  return valueOf(*it);
}

Result<void> SecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> guard(mutex_);
  Session session;
  if (auto opened = session.open(folder_, file(), false, true); !opened) return opened;
  if (session.missing()) return notFound();
  auto it = findItem(session.list(), service, account);
  if (it == session.list().end()) return notFound();
  session.list().erase(it);
  return session.save(file());
}

Result<void> SecretStore::removeAll(const std::string& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  Session session;
  if (auto opened = session.open(folder_, file(), false, true); !opened) return opened;
  if (session.missing()) return {};
  Json& list = session.list();
  const auto before = list.size();
  for (auto it = list.begin(); it != list.end();) {
    if (it->is_object() && isStringField(*it, "service") && (*it)["service"] == service)
      it = list.erase(it);
    else
      ++it;
  }
  if (list.size() == before) return {};
  return session.save(file());
}

}  // namespace platform
