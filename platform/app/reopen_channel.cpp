#include "platform/app/reopen_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/app/instance_lock.h"
#include "platform/app/unique_fd.h"
#include "platform/exec/executor.h"

namespace platform {

namespace {

constexpr char kRequest[] = "reopen\n";
constexpr char kAnswer[] = "shown\n";

Error channelError(std::string what) { return Error("Reopen", 1, std::move(what)); }

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads into `into` until a newline, the peer closes, or the deadline; false on timeout or error.
bool readLine(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  char buffer[64];
  while (into.find('\n') == std::string::npos && into.size() < 256) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buffer, size_t(n));
  }
  return true;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n, size -= size_t(n);
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> ReopenChannel::socketPath(const std::string& name) {
  const std::filesystem::path folder = InstanceLock::lockFolder(name);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fileError("cannot inspect", folder.string(), errno);
  // Another user's folder, or one others may write to, could hold a socket that is not ours.
  if (!S_ISDIR(st.st_mode)) return channelError(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return channelError(folder.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return channelError(folder.string() + " is open to other users");
  return folder / (name + ".reopen");
}

Result<std::unique_ptr<ReopenChannel>> ReopenChannel::listen(const std::string& name, std::function<void()> onReopen) {
  auto path = socketPath(name);
  if (!path) return path.error();
  sockaddr_un address;
  if (!fillAddress(*path, address)) return channelError(path->string() + ": the path is too long for a socket");
  std::unique_ptr<ReopenChannel> channel(new ReopenChannel());
  channel->fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!channel->fd_) return fileError("cannot make a socket for", path->string(), errno);
  // What lies there is a dead copy's socket (the caller holds the one-copy lock): it goes.
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return channelError(path->string() + " exists and is not a socket");
    ::unlink(path->c_str());
  }
  const mode_t saved = ::umask(077);
  const int bound = ::bind(channel->fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  ::umask(saved);
  if (bound != 0) return fileError("cannot listen at", path->string(), bindErrno);
  channel->path_ = *path;
  if (::listen(channel->fd_.get(), 8) != 0) return fileError("cannot listen at", path->string(), errno);
  channel->onReopen_ = std::move(onReopen);
  ReopenChannel* self = channel.get();
  channel->source_ = Executor::shared().addFdSource(channel->fd_.get(), POLLIN, [self](short) { self->serveOne(); });
  return channel;
}

ReopenChannel::~ReopenChannel() {
  source_.remove();
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ReopenChannel::serveOne() {
  const UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted) return;
  const int peer = accepted.get();
  ucred credentials{};
  socklen_t length = sizeof credentials;
  std::string request;
  // Only this user's own copy is heard; a request has a second to arrive whole.
  const bool sameUser =
      ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
  if (sameUser && readLine(peer, request, std::chrono::steady_clock::now() + std::chrono::seconds(1)) &&
      request == kRequest) {
    if (onReopen_) onReopen_();
    writeAll(peer, kAnswer, sizeof kAnswer - 1);
  }
}

Result<void> ReopenChannel::ask(const std::string& name, std::chrono::milliseconds timeout) {
  auto path = socketPath(name);
  if (!path) return path.error();
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return fileError("cannot reach the running copy at", path->string(), errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return channelError(path->string() + " is not this user's socket");
  sockaddr_un address;
  if (!fillAddress(*path, address)) return channelError(path->string() + ": the path is too long for a socket");
  const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return fileError("cannot make a socket for", path->string(), errno);
  const int fd = connection.get();
  Result<void> result;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    result = fileError("cannot reach the running copy at", path->string(), errno);
  else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::geteuid())
    result = channelError(path->string() + " is served by another user");
  else if (!writeAll(fd, kRequest, sizeof kRequest - 1) ||
           !readLine(fd, answer, std::chrono::steady_clock::now() + timeout) || answer != kAnswer)
    result = channelError("the running copy did not answer at " + path->string());
  return result;
}

}  // namespace platform
