#include "platform/app/reopen_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/app/instance_lock.h"
#include "platform/app/system_log.h"
#include "platform/app/unique_fd.h"
#include "platform/exec/executor.h"
#include "platform/exec/timer.h"

namespace platform {

namespace {

constexpr char kRequest[] = "reopen\n";
constexpr char kAnswer[] = "shown";
// Longer than any request: a peer sending more without a newline is not asking.
constexpr size_t kMaxRequest = 256;

Error channelError(std::string what) { return Error("Reopen", 1, std::move(what)); }

// The socket's address, with what must stay open while it is used. A path too long for an address
// (the cache folder in a deep home folder passes the 108 bytes an address holds) is reached
// through a descriptor of its folder: "/proc/self/fd/<n>/<name>" names the same file in the same
// folder, the one the lock's check passed, so the socket keeps its place and its file modes.
struct SocketAddress {
  sockaddr_un address{};
  UniqueFd folder;
};

Result<SocketAddress> addressOf(const std::filesystem::path& path) {
  SocketAddress a;
  a.address.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof a.address.sun_path) {
    a.folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.folder) return fileError("cannot open the folder of", p, errno);
    p = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + path.filename().string();
    if (p.size() >= sizeof a.address.sun_path)
      return channelError(path.string() + ": the name is too long for a socket");
  }
  std::memcpy(a.address.sun_path, p.c_str(), p.size() + 1);
  return a;
}

// Reads into `into` until a newline, the peer closes, or the deadline; false on timeout or error.
bool readLine(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  char buffer[64];
  while (into.find('\n') == std::string::npos && into.size() < kMaxRequest) {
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

// Connects within the deadline. A blocking connect to a Unix socket whose listening queue is full
// waits until the listener takes one, which a stopped copy never does; a non-blocking one fails at
// once and cannot be watched for room, so the wait is bounded by the send timeout, which the kernel
// applies to that wait. False with errno set; EAGAIN when the time ran out with the queue still full.
bool connectBy(int fd, const sockaddr_un& address, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = EAGAIN;
      return false;
    }
    // Zero would mean no limit.
    const timeval limit{time_t(left.count() / 1000000), suseconds_t(std::max<long>(left.count() % 1000000, 1))};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// "shown", alone or followed by a space and what was shown, on a line of its own.
bool answeredShown(const std::string& answer) {
  const size_t end = answer.find('\n');
  if (end == std::string::npos || end + 1 != answer.size() || answer.compare(0, sizeof kAnswer - 1, kAnswer) != 0)
    return false;
  return end == sizeof kAnswer - 1 || answer[sizeof kAnswer - 1] == ' ';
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

Result<std::filesystem::path> ReopenChannel::socketPath(const InstanceLock& lock) {
  if (lock.path().empty()) return channelError("no folder for the lock: " + lock.error());
  return std::filesystem::path(lock.path()).replace_extension(".reopen");
}

Result<std::unique_ptr<ReopenChannel>> ReopenChannel::listen(const InstanceLock& lock, std::function<void()> onReopen) {
  if (!onReopen) return listenAnswering(lock, nullptr);
  return listenAnswering(lock, [onReopen = std::move(onReopen)] {
    onReopen();
    return std::string();
  });
}

Result<std::unique_ptr<ReopenChannel>> ReopenChannel::listenAnswering(const InstanceLock& lock,
                                                                      std::function<std::string()> onReopen) {
  auto path = socketPath(lock);
  if (!path) return path.error();
  if (lock.state() != InstanceLock::State::Acquired)
    return channelError(path->string() + ": only the copy holding the lock listens");
  auto address = addressOf(*path);
  if (!address) return address.error();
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
  const int bound =
      ::bind(channel->fd_.get(), reinterpret_cast<const sockaddr*>(&address->address), sizeof address->address);
  const int bindErrno = errno;
  ::umask(saved);
  if (bound != 0) return fileError("cannot listen at", path->string(), bindErrno);
  channel->path_ = *path;
  if (::listen(channel->fd_.get(), 8) != 0) return fileError("cannot listen at", path->string(), errno);
  channel->onReopen_ = std::move(onReopen);
  ReopenChannel* self = channel.get();
  channel->source_ = channel->executor_->addFdSource(channel->fd_.get(), POLLIN, [self](short) { self->acceptOne(); });
  return channel;
}

// One connection being read: what arrived of its line so far, and the timer that ends its time.
struct ReopenChannel::Connection {
  UniqueFd fd;
  FdSource source;
  Timer deadline;
  std::string received;

  // Stops watching it; the descriptor closes when it goes.
  ~Connection() {
    source.remove();
    deadline.cancel();
  }
};

ReopenChannel::ReopenChannel() : executor_(&Executor::shared()) {}

ReopenChannel::~ReopenChannel() {
  acceptPause_.cancel();
  source_.remove();
  connections_.clear();
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ReopenChannel::acceptOne() {
  // One a turn: the loop comes back while more wait, and serves everything else in between.
  UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!accepted) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) pauseAccepting(error);
    return;
  }
  toldOutOfDescriptors_ = false;
  // Only this user's own copy is heard.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.uid != ::geteuid())
    return;
  // A flood of connections holds no more than the cap; a request comes right after its connect,
  // so the oldest is the one least likely to still send one.
  while (connections_.size() >= kMaxConnections) close(connections_.begin()->first);
  const std::uint64_t id = nextId_++;
  auto connection = std::make_unique<Connection>();
  connection->fd = std::move(accepted);
  connection->source = executor_->addFdSource(connection->fd.get(), POLLIN, [this, id](short) { readFrom(id); });
  // The time limit runs from the connection's arrival, however its bytes trickle in.
  connection->deadline = executor_->after(executor_->mainQueue(), kRequestTimeLimit, [this, id] { close(id); });
  connections_.emplace(id, std::move(connection));
}

void ReopenChannel::pauseAccepting(int error) {
  if (!toldOutOfDescriptors_) {
    toldOutOfDescriptors_ = true;
    systemLog(SystemLogPriority::Warning, "platform",
              "the reopen channel cannot take a connection (" + std::string(std::strerror(error)) +
                  "); it tries again every " + std::to_string(kAcceptPause.count()) + " ms");
  }
  source_.setEvents(0);
  acceptPause_ = executor_->after(executor_->mainQueue(), kAcceptPause, [this] { source_.setEvents(POLLIN); });
}

void ReopenChannel::readFrom(std::uint64_t id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(connection.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest comes later
    if (n <= 0) return close(id);                                    // gone, or failed
    connection.received.append(buffer, size_t(n));
    const size_t end = connection.received.find('\n');
    if (end == std::string::npos) {
      if (connection.received.size() >= kMaxRequest) return close(id);
      continue;
    }
    // A whole line: this connection is done. It leaves the table before the handler runs, which
    // may serve the loop (a dialog) or end the channel itself.
    UniqueFd peer = std::move(connection.fd);
    const bool asked = connection.received.compare(0, end + 1, kRequest) == 0;
    close(id);
    if (!asked) return;
    std::string answer = kAnswer;
    if (onReopen_) {
      const std::function<std::string()> onReopen = onReopen_;
      std::string shown = onReopen();
      // One line, short enough for any reader.
      std::replace(shown.begin(), shown.end(), '\n', ' ');
      if (!shown.empty()) answer += " " + shown.substr(0, kMaxRequest - sizeof kAnswer - 2);
    }
    answer += "\n";
    // A few bytes into an empty socket buffer; a peer that went away meanwhile is no matter.
    [[maybe_unused]] const ssize_t sent = ::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
}

void ReopenChannel::close(std::uint64_t id) { connections_.erase(id); }

Result<std::string> ReopenChannel::ask(const InstanceLock& lock, std::chrono::milliseconds timeout) {
  auto path = socketPath(lock);
  if (!path) return path.error();
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return fileError("cannot reach the running copy at", path->string(), errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return channelError(path->string() + " is not this user's socket");
  const auto address = addressOf(*path);
  if (!address) return address.error();
  // One limit for the whole ask, the wait to connect included.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return fileError("cannot make a socket for", path->string(), errno);
  const int fd = connection.get();
  Result<std::string> result = std::string();
  ucred credentials{};
  socklen_t length = sizeof credentials;
  std::string answer;
  if (!connectBy(fd, address->address, deadline))
    result = errno == EAGAIN ? channelError("the running copy did not answer at " + path->string())
                             : fileError("cannot reach the running copy at", path->string(), errno);
  else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::geteuid())
    result = channelError(path->string() + " is served by another user");
  else if (!writeAll(fd, kRequest, sizeof kRequest - 1) || !readLine(fd, answer, deadline) || !answeredShown(answer))
    result = channelError("the running copy did not answer at " + path->string());
  else
    result = answer.size() > sizeof kAnswer ? answer.substr(sizeof kAnswer, answer.find('\n') - sizeof kAnswer)
                                            : std::string();
  return result;
}

}  // namespace platform
