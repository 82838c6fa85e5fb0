#include "platform/app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/app/directories.h"
#include "platform/app/file_io.h"

namespace platform {

namespace {

Error folderError(int code, std::string what) { return Error(kFileErrorDomain, code, std::move(what)); }

// Another user's folder, or one others may write, could hold a lock or a socket of theirs in our
// name; through a symbolic link the folder could change under us.
Result<void> checkLockFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return folderError(ENOENT, folder.string() + ": no such folder");
    return fileError("cannot inspect", folder.string(), errno);
  }
  if (S_ISLNK(st.st_mode)) return folderError(ENOTDIR, folder.string() + ": is a symbolic link, not a folder");
  if (auto problem = privateFolderProblem(folder)) return folderError(EPERM, *problem);
  return {};
}

std::string thisMachinesName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

bool isLocalHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty() || host == "unix" || host == "localhost" || host == "127.0.0.1") return true;
  std::string own = thisMachinesName();
  for (char& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == own;
}

// A file name, whatever the text held.
std::string fileNamePart(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '-' && c != '_') c = '_';
  return text;
}

}  // namespace

Result<InstanceLock::Folder> InstanceLock::lockFolder(const std::string& program, const InstanceLockRoots& roots) {
  Folder found;
  const std::string uid = std::to_string(::geteuid());
  // The login manager's folder for this user, when there is one: the same for every launch of the
  // user's session, whatever $XDG_RUNTIME_DIR says or whether it is set at all.
  const std::filesystem::path runtime = roots.userRuntime / uid;
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) == 0) {
    auto usable = checkLockFolder(runtime);
    if (usable) {
      found.path = runtime;
      return found;
    }
    found.whyNotRuntime = usable.errorMessage();
  }
  // Else a folder of the user's own among the shared temporary files, named by the user's id: one
  // that someone else made before us (another owner, a link, open to writes) is never used.
  const std::filesystem::path shared = roots.shared / (program + "-" + uid);
  if (::mkdir(shared.c_str(), 0700) == 0 || errno == EEXIST) {
    if (auto usable = checkLockFolder(shared); usable) {
      found.path = shared;
      return found;
    } else {
      found.whyNotShared = usable.errorMessage();
    }
  } else {
    found.whyNotShared = fileError("cannot make the folder for the lock", shared.string(), errno).description;
  }
  // Else, so that a folder planted there does not leave every launch without its lock, a folder in
  // the user's own cache folder (the account's home, not $HOME: it is the same for every launch).
  // It is named by the machine too: a home shared between machines holds a lock of each.
  const std::filesystem::path cache = roots.userCache.empty() ? accountHomeDirectory() / ".cache" : roots.userCache;
  if (cache.empty() || cache == ".cache")
    return folderError(ENOENT, found.whyNotShared + "; and the account has no home folder for the lock");
  found.path = cache / (program + "-" + fileNamePart(thisMachinesName()));
  if (auto made = createDirectories(found.path, 0700); !made)
    return folderError(static_cast<int>(made.error().code), found.whyNotShared + "; and " + made.errorMessage());
  if (auto usable = checkLockFolder(found.path); !usable)
    return folderError(static_cast<int>(usable.error().code), found.whyNotShared + "; and " + usable.errorMessage());
  return found;
}

std::string InstanceLock::instanceName(const std::string& program, const std::string& display) {
  if (display.empty()) return program;
  // "[protocol/][host]:number[.screen]" names one server whatever the screen, and every local
  // spelling of the host ("unix", "localhost", "127.0.0.1", this machine's name, none) and of the
  // number (":0", ":00") reaches the same one: the lock is named by the server reached.
  std::string key = display;
  if (const auto colon = key.rfind(':'); colon != std::string::npos) {
    std::string host = key.substr(0, colon), number = key.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string::npos) number.erase(dot);
    if (const auto slash = host.find('/'); slash != std::string::npos) host.erase(0, slash + 1);
    if (isLocalHost(host)) host.clear();
    const bool digits = !number.empty() && number.size() <= 9 &&
                        std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits) number = std::to_string(std::stoul(number));
    key = host + ":" + number;
  }
  return program + "@" + fileNamePart(key);
}

InstanceLock::InstanceLock(const std::string& program, const std::string& display, const InstanceLockRoots& roots) {
  auto folder = lockFolder(program, roots);
  if (!folder) {
    error_ = folder.errorMessage();
    return;
  }
  warning_ = folder->whyNotRuntime;
  if (!folder->whyNotShared.empty()) warning_ += (warning_.empty() ? "" : "; ") + folder->whyNotShared;
  path_ = folder->path / (instanceName(program, display) + ".lock");
  // Never through a symbolic link: the lock file is ours alone.
  fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd_) {
    error_ = "cannot open " + path_.string() + ": " + std::strerror(errno);
    return;
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      state_ = State::HeldElsewhere;
    } else {
      error_ = "cannot lock " + path_.string() + ": " + std::strerror(errno);
    }
    fd_.reset();
    return;
  }
  state_ = State::Acquired;
  // For a person looking: which process holds it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd_.get(), pid.data(), pid.size());
  }
}

InstanceLock::~InstanceLock() = default;

}  // namespace platform
