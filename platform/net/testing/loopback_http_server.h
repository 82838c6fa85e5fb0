#pragma once
// A small HTTP/1.1 server for tests: listens on 127.0.0.1 at an ephemeral port, records every
// request it reads and answers each from a script. It never touches another address, serves a
// bounded number of requests and shuts itself down after a bounded time, so a test that forgets
// it cannot hang the suite.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                          // without the query
  std::string query;                                         // text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string rawBody;                                       // as received
  std::string body;  // inflated when "Content-Encoding: gzip", else the raw body
  bool bodyWasGzip = false;
  std::chrono::steady_clock::time_point receivedAt;
  int concurrentConnections = 0;  // open connections when this request was read

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  enum class Action {
    Respond,       // send status, headers and body
    CloseNoReply,  // close the connection without a byte
    Reset,         // abort the connection with a TCP reset
    NeverAnswer,   // keep the connection open and silent until the server stops
    Raw,           // send `body` as it stands (no status line), then close
    Stream,        // 200, then filler bytes: `streamLength` of them under that
                   // Content-Length, or chunked without end when it is unset; stops when the
                   // client hangs up or the server stops
  };
  Action action = Action::Respond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before acting
  std::optional<std::uint64_t> streamLength;

  static ScriptedReply status_(int code, std::string body = {});
  static ScriptedReply closeNoReply();
  static ScriptedReply reset();
  static ScriptedReply neverAnswer();
  static ScriptedReply raw(std::string bytes);
  // A body of `length` bytes announced up front (a huge reply), or none: an endless one.
  static ScriptedReply stream(std::optional<std::uint64_t> length = std::nullopt);
};

struct LoopbackHttpServerOptions {
  int maxRequests = 64;                                      // later connections are closed at once
  std::chrono::milliseconds lifetime{20000};                 // the server stops itself after this
  ScriptedReply defaultReply = ScriptedReply::status_(200);  // once the script is used up
};

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(LoopbackHttpServerOptions options = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Binds and starts serving; throws std::runtime_error when the socket cannot be made.
  void start();
  void stop();

  uint16_t port() const { return port_; }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  // Replies used in order for the next requests.
  void script(std::vector<ScriptedReply> replies);
  void setDefaultReply(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  int maxConcurrentConnections() const;
  // Waits until at least n requests were read; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Body bytes the Stream replies have sent so far, and how many of them are still sending.
  std::uint64_t bytesStreamed() const;
  // Waits until no Stream reply is sending (each ended because the client hung up, the length
  // was reached or the server stopped); false on time-out.
  bool waitForStreamsToEnd(std::chrono::milliseconds timeout) const;
  // Waits until at least n attempts to take a connection failed (the process out of descriptors,
  // say); false on time-out.
  bool waitForFailedAccepts(int n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serveConnection(int fd);
  void streamBody(int fd, const ScriptedReply& reply);
  ScriptedReply nextReply();

  LoopbackHttpServerOptions options_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connectionThreads_;
  std::vector<int> openConnections_;
  int maxConcurrent_ = 0;
  std::uint64_t bytesStreamed_ = 0;
  int streaming_ = 0;
  int accepted_ = 0;
  int failedAccepts_ = 0;
};

}  // namespace platform::testing
