/*
 * Runs a scripted HTTP/1.1 test server on a loopback socket. start() binds an ephemeral port and
 * launches acceptLoop, which polls the listening socket and a wake pipe until the lifetime
 * deadline and gives each accepted socket its own serveConnection thread. Each connection thread
 * parses requests (headers, Content-Length or chunked bodies, optional gzip), records them and
 * acts on the next scripted reply or the default. mutex_ guards the script, the request list and
 * every counter; changed_ is notified after each change so the wait helpers recheck. stop() sets
 * stopping_, shuts connections down, writes to the pipe and joins every thread.
 */
#include "platform/net/testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace platform::testing {
namespace {

// A header block or request body past these limits closes the connection without a reply.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// How long the accept loop rests when the process is out of descriptors before it tries again.
constexpr int kAcceptPauseMs = 50;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips spaces and tabs at both ends plus a trailing carriage return; blank input gives an empty
// string, and "  gzip \r" gives "gzip".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Window bits 31 (15 plus 16) make zlib expect a gzip header and trailer. *ok becomes true only
// when the stream reached its end, so truncated or corrupt input leaves it false while the partly
// inflated bytes are still returned.
std::string gunzip(const std::string& in, bool* ok) {
  z_stream zs{};
  *ok = false;
  if (inflateInit2(&zs, 31) != Z_OK) return {};
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  *ok = rc == Z_STREAM_END;
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Unlisted codes get the placeholder phrase "Status".
    default: return "Status";
  }
}

// Loops until every byte is out, retrying on EINTR; MSG_NOSIGNAL turns a send to a closed peer
// into an error return instead of SIGPIPE. Any other error or a zero-byte send gives false.
bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  // Both sides are lowered, so "content-length" matches "Content-Length"; with duplicate names the
  // first one wins.
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return std::nullopt;
}

ScriptedReply ScriptedReply::status_(int code, std::string body) {
  ScriptedReply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}
ScriptedReply ScriptedReply::closeNoReply() {
  ScriptedReply r;
  r.action = Action::CloseNoReply;
  return r;
}
ScriptedReply ScriptedReply::reset() {
  ScriptedReply r;
  r.action = Action::Reset;
  return r;
}
ScriptedReply ScriptedReply::neverAnswer() {
  ScriptedReply r;
  r.action = Action::NeverAnswer;
  return r;
}

ScriptedReply ScriptedReply::raw(std::string bytes) {
  ScriptedReply r;
  r.action = Action::Raw;
  r.body = std::move(bytes);
  return r;
}

ScriptedReply ScriptedReply::stream(std::optional<std::uint64_t> length) {
  ScriptedReply r;
  r.action = Action::Stream;
  r.streamLength = length;
  return r;
}

LoopbackHttpServer::LoopbackHttpServer(LoopbackHttpServerOptions options) : options_(std::move(options)) {}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Port 0 lets the kernel choose a free port, read back with getsockname. The pipe is nonblocking
// so the write in stop() cannot block.
void LoopbackHttpServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("test server: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never any other address
  addr.sin_port = 0;                              // ephemeral
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("test server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("test server: pipe");
  // Set before the accept thread starts, because acceptLoop and every connection thread read
  // deadline_ without the lock.
  deadline_ = std::chrono::steady_clock::now() + options_.lifetime;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void LoopbackHttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Never started or already stopped: returning here lets the destructor call stop() after an
    // explicit stop().
    if (listenFd_ < 0 && !acceptThread_.joinable()) return;
    stopping_ = true;
    // Shutdown wakes connection threads blocked in poll or recv; each descriptor is closed by its
    // own thread, not here.
    for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
  // Joining the accept thread first means connectionThreads_ gets no new entries before it is
  // swapped out.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joined outside the lock, because each connection thread takes mutex_ while it finishes.
    threads.swap(connectionThreads_);
  }
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (int& fd : wakeFd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void LoopbackHttpServer::script(std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends to any replies still queued rather than replacing them.
  for (auto& r : replies) script_.push_back(std::move(r));
}

void LoopbackHttpServer::setDefaultReply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.defaultReply = std::move(reply);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LoopbackHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

int LoopbackHttpServer::maxConcurrentConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxConcurrent_;
}

bool LoopbackHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns the predicate's value when the time-out passes, so a late final request still counts.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::uint64_t LoopbackHttpServer::bytesStreamed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesStreamed_;
}

bool LoopbackHttpServer::waitForStreamsToEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return streaming_ == 0; });
}

bool LoopbackHttpServer::waitForFailedAccepts(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return failedAccepts_ >= n; });
}

// Sends a 200 head, then 64 KiB filler blocks until the announced length is sent, stopping_ is set
// or a send fails. Without a length, each block is one chunk and no terminating zero chunk is
// sent. streaming_ rises only after the head went out, so a stream whose head failed never counts.
void LoopbackHttpServer::streamBody(int fd, const ScriptedReply& reply) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  head += reply.streamLength ? "Content-Length: " + std::to_string(*reply.streamLength) + "\r\n\r\n"
                             : std::string("Transfer-Encoding: chunked\r\n\r\n");
  if (!sendAll(fd, head)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++streaming_;
  }
  const std::string filler(64 * 1024, 'x');
  char sizeLine[32];
  // The size line is the filler length in hex, "10000\r\n" for 65536.
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", filler.size());
  const std::string chunk = sizeLine + filler + "\r\n";
  std::uint64_t left = reply.streamLength.value_or(0);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    size_t n = filler.size();
    bool sent;
    if (reply.streamLength) {
      if (left == 0) break;
      // With streamLength 100000 this sends 65536 bytes, then 34464, and the next pass stops
      // because left is 0.
      n = static_cast<size_t>(std::min<std::uint64_t>(left, n));
      sent = sendAll(fd, filler.substr(0, n));
      left -= n;
    } else {
      sent = sendAll(fd, chunk);
    }
    if (!sent) break;  // the client hung up
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts filler bytes only, not the chunk framing or the head.
    bytesStreamed_ += n;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --streaming_;
  }
  changed_.notify_all();
}

ScriptedReply LoopbackHttpServer::nextReply() {
  // Caller holds mutex_. The default reply is copied, so it serves any number of requests.
  if (script_.empty()) return options_.defaultReply;
  ScriptedReply r = std::move(script_.front());
  script_.pop_front();
  return r;
}

void LoopbackHttpServer::acceptLoop() {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) break;
    // Truncation could round a remaining 0.4 ms to 0; the added 1 ms makes poll wait past the
    // deadline instead of spinning.
    int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count()) + 1;
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, waitMs);
    if (rc < 0 && errno == EINTR) continue;
    // A poll error or a byte on the wake pipe ends the loop; a plain timeout goes back to the
    // deadline check.
    if (rc < 0 || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++failedAccepts_;
      }
      changed_.notify_all();
      // Out of descriptors (or kernel memory) the connection stays waiting and the socket ready:
      // trying again at once would spin. A pause, unless stop() is asked meanwhile.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        pollfd wake{wakeFd_[0], POLLIN, 0};
        if (::poll(&wake, 1, kAcceptPauseMs) > 0) break;
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock that stop() uses to shut connections, so a socket accepted after
    // stopping began is closed here instead of being left unshut.
    if (stopping_) {
      ::close(fd);
      break;
    }
    openConnections_.push_back(fd);
    ++accepted_;
    // High-water mark of open connections, including this one.
    maxConcurrent_ = std::max(maxConcurrent_, static_cast<int>(openConnections_.size()));
    // The new thread blocks on mutex_ until this iteration releases it.
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
  // Lifetime over or stop requested: wake every connection so its thread ends.
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
}

// Serves keep-alive requests on one socket until the peer closes, a limit or parse error hits, a
// reply action ends the connection or the server stops. Every exit ends up removing the socket
// from openConnections_ and closing it.
void LoopbackHttpServer::serveConnection(int fd) {
  std::string buffer;
  // Appends one recv's worth to buffer, polling in slices of at most 200 ms so stopping_ and the
  // deadline are rechecked. Returns false on deadline, stop, error or peer close (recv returning
  // 0).
  auto readMore = [&]() -> bool {
    char chunk[8192];
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) return false;
      int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count()) + 1;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, std::min(waitMs, 200));
      if (rc < 0 && errno != EINTR) return false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
      }
      if (rc <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };

  bool keepOpen = true;
  bool resetOnClose = false;
  while (keepOpen) {
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Not HTTP at all (e.g. a TLS hello): hang up rather than wait for a header end.
      bool notHttp = !buffer.empty() && !std::isupper(static_cast<unsigned char>(buffer[0]));
      if (notHttp || buffer.size() > kMaxHeaderBytes || !readMore()) {
        keepOpen = false;
        break;
      }
    }
    if (!keepOpen) break;

    RecordedRequest req;
    const std::string head = buffer.substr(0, headerEnd);
    // Only the header block and its blank line are consumed; later bytes stay as the body start or
    // a pipelined next request.
    buffer.erase(0, headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    // First and last spaces, so "GET /a b HTTP/1.1" yields target "/a b". A line with one space or
    // none closes the connection without a reply.
    size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    // A head without CRLF is only the request line, so no header lines are parsed.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      // Lines without a colon are dropped; names keep their case and values are trimmed.
      if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      pos = end + 2;
    }

    // Body: Content-Length or chunked.
    bool bodyOk = true;
    // Chunked wins when both headers are present. Each chunk is a hex size line, its data and a
    // CRLF, and a size-0 chunk ends the body.
    if (auto te = req.header("Transfer-Encoding"); te && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        size_t crlf;
        while ((crlf = buffer.find("\r\n")) == std::string::npos)
          if (!readMore()) {
            bodyOk = false;
            break;
          }
        if (!bodyOk) break;
        // strtoul stops at the first non-hex character, so extensions after the size are ignored
        // and a size line with no hex digits reads as 0, ending the body.
        size_t size = std::strtoul(buffer.substr(0, crlf).c_str(), nullptr, 16);
        buffer.erase(0, crlf + 2);
        // Waits for the data plus its trailing CRLF: size 5 needs 7 buffered bytes.
        while (buffer.size() < size + 2)
          if (!readMore()) {
            bodyOk = false;
            break;
          }
        if (!bodyOk) break;
        req.rawBody.append(buffer, 0, size);
        buffer.erase(0, size + 2);
        if (size == 0) break;
        if (req.rawBody.size() > kMaxBodyBytes) {
          bodyOk = false;
          break;
        }
      }
    } else if (auto cl = req.header("Content-Length")) {
      // An unparsable length reads as 0, an empty body; with neither header the body stays empty.
      size_t length = std::strtoul(cl->c_str(), nullptr, 10);
      if (length > kMaxBodyBytes) bodyOk = false;
      while (bodyOk && buffer.size() < length)
        if (!readMore()) bodyOk = false;
      if (bodyOk) {
        req.rawBody = buffer.substr(0, length);
        buffer.erase(0, length);
      }
    }
    if (!bodyOk) break;
    req.body = req.rawBody;
    // If inflating fails, body keeps the raw bytes and bodyWasGzip stays false.
    if (auto ce = req.header("Content-Encoding"); ce && lower(*ce) == "gzip") {
      bool ok = false;
      std::string inflated = gunzip(req.rawBody, &ok);
      if (ok) {
        req.body = std::move(inflated);
        req.bodyWasGzip = true;
      }
    }
    req.receivedAt = std::chrono::steady_clock::now();

    ScriptedReply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Requests past maxRequests are read but neither recorded nor answered: the connection is
      // closed.
      if (static_cast<int>(requests_.size()) >= options_.maxRequests) break;  // bound reached
      req.concurrentConnections = static_cast<int>(openConnections_.size());
      requests_.push_back(req);
      reply = nextReply();
    }
    changed_.notify_all();

    // Waits on changed_ with stopping_ as predicate, so a stop cuts a delay short, and never past
    // deadline_. NeverAnswer waits for the deadline or stop, then closes silently.
    if (reply.delay.count() > 0 || reply.action == ScriptedReply::Action::NeverAnswer) {
      std::unique_lock<std::mutex> lock(mutex_);
      auto until = reply.action == ScriptedReply::Action::NeverAnswer
                       ? deadline_
                       : std::min(deadline_, std::chrono::steady_clock::now() + reply.delay);
      changed_.wait_until(lock, until, [&] { return stopping_; });
      if (stopping_ || reply.action == ScriptedReply::Action::NeverAnswer) break;
    }

    if (reply.action == ScriptedReply::Action::CloseNoReply) break;
    if (reply.action == ScriptedReply::Action::Raw) {
      sendAll(fd, reply.body);
      break;
    }
    if (reply.action == ScriptedReply::Action::Stream) {
      streamBody(fd, reply);
      break;
    }
    if (reply.action == ScriptedReply::Action::Reset) {
      resetOnClose = true;
      break;
    }
    // Scripted headers are sent as given; Content-Type defaults to JSON only for a non-empty body,
    // and Content-Length comes from the body size.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasContentType = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      if (lower(k) == "content-type") hasContentType = true;
    }
    if (!hasContentType && !reply.body.empty()) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    if (!sendAll(fd, out)) break;
    // The connection stays open for the next request unless the client asked to close it.
    if (auto conn = req.header("Connection"); conn && lower(*conn) == "close") break;
  }

  if (resetOnClose) {
    linger l{1, 0};  // closing with a zero linger sends RST instead of FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removing and closing under the lock keeps stop() from calling shutdown on a number already
    // closed and possibly reused.
    openConnections_.erase(std::remove(openConnections_.begin(), openConnections_.end(), fd), openConnections_.end());
    ::close(fd);
  }
  changed_.notify_all();
}

}  // namespace platform::testing
