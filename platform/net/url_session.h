#pragma once
// The URL session: HTTP(S) data tasks run by libcurl. One session is one curl multi handle driven
// by its own worker thread; completions are handed to the session's serial delegate queue.
//
// Behaviour callers rely on: per-host connection cap, cookies off, no "Expect:" header, the
// time-out is a connect time-out plus a low-speed limit (a stalled transfer ends as timed out),
// redirects are never followed (a 3xx reply is the response, its headers and body included),
// cancellation completes the task with the "cancelled" error, and every curl failure is reported
// with one of the URL-loading error codes of net_error.h (see url_error_table.h).
//
// Two checks guard what goes out and what comes in: a request whose header names or values hold
// a control character (CR and LF would add headers of their own) is refused before anything is
// sent, with the "bad URL" error naming the header; and a reply whose body passes the request's
// byte limit is cancelled as it arrives, with the "data length exceeds maximum" error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/net_error.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First header of that name, compared case-insensitively.
std::optional<std::string> findHeader(const HttpHeaders& headers, const std::string& name);
// Replaces every header of that name (case-insensitively) by one with the value.
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value);

struct UrlRequest {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;
  std::string body;  // bytes
  // Zero means the session's time-out.
  std::chrono::milliseconds timeoutInterval{0};
  // The most reply body bytes the caller takes; each caller sets what its replies can need.
  std::size_t maxResponseBytes = kDefaultMaxResponseBytes;
  static constexpr std::size_t kDefaultMaxResponseBytes = 1u << 20;
};

// Success when the request's headers can be sent; else a kBadURL error that says why (a name that
// is not an HTTP token, a value holding a control character other than a tab), naming the header.
Result<void> checkHeaders(const HttpHeaders& headers);

struct HttpResponse {
  long statusCode = 0;
  std::string url;
  HttpHeaders headers;  // of the final response, names as sent
  std::optional<std::string> header(const std::string& name) const { return findHeader(headers, name); }
};

// The response is present whenever a full HTTP response was read; on failure there is an error
// and no response.
using DataTaskCompletion =
    std::function<void(std::optional<HttpResponse> response, std::string data, std::optional<Error> error)>;
// Runs a piece of work on the delegate queue; it must run them one at a time, in order.
using TaskPoster = std::function<void(std::function<void()>)>;

struct UrlSessionConfiguration {
  std::chrono::milliseconds timeoutInterval{60000};
  int maxConnectionsPerHost = 6;
  // Where completions run. Empty: directly on the session's worker thread (still serial).
  TaskPoster delegateQueue;
};

// For tests: sees every request that a task of any session is about to start, on the thread that
// resumes the task, before a name is looked up or anything is sent. An error it answers completes
// the task with that error (on the delegate queue, as a failed transfer would) and the request
// never reaches the network. One gate for the process; an empty one removes it.
using UrlRequestGate = std::function<std::optional<Error>(const UrlRequest& request)>;
void setUrlRequestGate(UrlRequestGate gate);

class UrlSession;
struct UrlSessionState;

class UrlSessionTask : public std::enable_shared_from_this<UrlSessionTask> {
 public:
  enum class State { Suspended, Running, Completed };
  std::uint64_t identifier() const { return identifier_; }
  State state() const;
  const UrlRequest& request() const { return request_; }
  // Starts the transfer (once). On an invalidated session the task completes as cancelled.
  void resume();
  // Completes the task as cancelled unless it already completed.
  void cancel();

 private:
  friend struct UrlSessionState;
  friend class UrlSession;
  UrlSessionTask(std::weak_ptr<UrlSessionState> session, std::uint64_t id, UrlRequest request,
                 DataTaskCompletion completion)
      : session_(std::move(session)),
        identifier_(id),
        request_(std::move(request)),
        completion_(std::move(completion)) {}

  std::weak_ptr<UrlSessionState> session_;
  std::uint64_t identifier_;
  UrlRequest request_;
  DataTaskCompletion completion_;
  State state_ = State::Suspended;  // guarded by the session's mutex
};

class UrlSession {
 public:
  explicit UrlSession(UrlSessionConfiguration configuration = {});
  // Lets the running tasks finish, then ends the worker.
  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  const UrlSessionConfiguration& configuration() const { return configuration_; }

  std::shared_ptr<UrlSessionTask> dataTask(UrlRequest request, DataTaskCompletion completion);
  // Cancels every task that has not completed.
  void cancelAllTasks();
  // No new tasks start; running ones finish normally.
  void finishTasksAndInvalidate();
  // Cancels every task and accepts no new ones.
  void invalidateAndCancel();
  // Tasks resumed and not completed yet.
  std::size_t runningTaskCount() const;

 private:
  UrlSessionConfiguration configuration_;
  std::shared_ptr<UrlSessionState> state_;
};

}  // namespace platform
