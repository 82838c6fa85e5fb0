/*
 * Runs the upload machinery shared by the ingestions. Each send gets or reuses a BCIngestionCall
 * held in pendingCalls_ under its call id. sendCallAsync builds the request through the subclass's
 * createRequest and starts a data task whose reply returns to requestCompleted, which passes it to
 * the call. callCompletedWithResult removes a finished call and, for a recoverable or fatal
 * result, disables the ingestion. Reachability changes pause and resume sending, delegates hear of
 * each pause and resume, and one recursive lock guards the table, flags, session and URL.
 */
#include "Beacon/Internals/Ingestion/BCHttpIngestion.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "Beacon/Internals/Network/BCCompression.h"
#include "Beacon/Internals/Network/BCHttpUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "platform/crypto/uuid.h"
#include "platform/exec/executor.h"
#include "platform/net/url_parts.h"

namespace {

// ASCII lowercasing; the cast through unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// compare limits the length to the string's size, so a string shorter than the prefix never
// matches.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A fresh call id. Only a failing system random source stops a UUID; a call id needs only to be
// unique among this process's calls, so a counter stands in then.
std::string newCallId() {
  auto uuid = platform::uuidV4String();
  if (uuid) return std::move(uuid).value();
  // The counter is shared by all threads, so the first fallback id is "local-call-1", the next
  // "local-call-2", and so on.
  static std::atomic<std::uint64_t> counter{0};
  BCLogError(kBCLogTag, "Cannot make a call id: " + uuid.errorMessage());
  return "local-call-" + std::to_string(++counter);
}

}  // namespace

BCHttpIngestion::BCHttpIngestion(std::string baseUrl, std::string apiPath, platform::HttpHeaders headers,
                                 QueryStrings queryStrings, std::shared_ptr<BC_Reachability> reachability,
                                 std::vector<Interval> retryIntervals, std::int64_t maxNumberOfConnections)
    : baseURL_(std::move(baseUrl)),
      apiPath_(std::move(apiPath)),
      httpHeaders_(std::move(headers)),
      reachability_(std::move(reachability)),
      maxNumberOfConnections_(maxNumberOfConnections),
      callsRetryIntervals_(std::move(retryIntervals)) {
  std::string url = baseURL_ + apiPath_;
  std::string query;
  for (const auto& [key, value] : queryStrings) query += (query.empty() ? "" : "&") + key + "=" + value;
  if (!query.empty()) url += "?" + platform::percentEncodeQuery(query);
  sendURL_ = url;
  delegateQueue_ = platform::Executor::shared().makeSerialQueue("io.beacon.ingestion.delegate");
  // The callback captures a raw this; the destructor resets the observer right after stopping the
  // notifier.
  reachabilityObserver_ = std::make_unique<BCReachabilityObserver>([this] { networkStateChanged(); });
  if (reachability_) reachability_->startNotifier();
}

// Resets each pending call's timer, then lets the session finish whatever tasks it still has
// before invalidating.
BCHttpIngestion::~BCHttpIngestion() {
  if (reachability_) reachability_->stopNotifier();
  reachabilityObserver_.reset();
  for (auto& [id, call] : pendingCalls_) call->resetTimer();
  if (session_) session_->finishTasksAndInvalidate();
}

// ---- sending ----

void BCHttpIngestion::sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                                BCSendAsyncCompletionHandler handler) {
  // Each of these public overloads makes a fresh call id, so sending the same data twice makes two
  // calls; only sendBatch reuses an id, the batch id.
  sendAsync(data, std::nullopt, authToken, newCallId(), std::move(handler));
}

void BCHttpIngestion::sendAsync(const BCLogContainerPtr& data, BCSendAsyncCompletionHandler handler) {
  sendAsync(data, std::nullopt, std::nullopt, newCallId(), std::move(handler));
}

void BCHttpIngestion::sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                                const std::optional<std::string>& authToken, BCSendAsyncCompletionHandler handler) {
  sendAsync(data, eTag, authToken, newCallId(), std::move(handler));
}

void BCHttpIngestion::sendAsyncWithETag(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                                        BCSendAsyncCompletionHandler handler) {
  sendAsync(data, eTag, std::nullopt, newCallId(), std::move(handler));
}

void BCHttpIngestion::sendBatch(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                                BCSendAsyncCompletionHandler handler) {
  // A null or invalid container fails at once: the handler gets the batch id (empty when there is
  // no container) and an invalid-container error, and nothing is queued.
  if (!data || !data->isValid()) {
    platform::Error error(kBCErrorDomain, kBCLogInvalidContainerErrorCode, "Invalid log container.");
    BCLogError(kBCLogTag, error.description);
    if (handler) handler(data ? data->batchId().value_or("") : std::string(), std::nullopt, std::nullopt, error);
    return;
  }
  // The batch id is the call id, so a batch already submitted is not sent twice. A container
  // without a batch id uses the empty id, which callCompletedWithResult treats as an invalid call.
  sendAsync(data, std::nullopt, authToken, data->batchId().value_or(""), std::move(handler));
}

void BCHttpIngestion::sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                                const std::optional<std::string>& authToken, const std::string& callId,
                                BCSendAsyncCompletionHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::shared_ptr<BCIngestionCall> call;
  // An existing call that is not submitted, such as one waiting on a timer or held by a pause, is
  // sent again with its first data, token and handler; the ones passed now are not used.
  if (auto it = pendingCalls_.find(callId); it != pendingCalls_.end()) {
    call = it->second;
    // The same batch is already on its way; a second upload would send it twice.
    if (call->submitted) {
      BCLogDebug(kBCLogTag, "Call id:" + callId + " is already being sent; not sending it again.");
      return;
    }
  } else {
    // Each new call gets its own copy of the intervals and a weak back-reference to this
    // ingestion.
    call = std::make_shared<BCIngestionCall>(callsRetryIntervals_);
    call->delegate = weak_from_this();
    call->data = data;
    call->authToken = authToken;
    call->eTag = eTag;
    call->callId = callId;
    call->completionHandler = std::move(handler);
    pendingCalls_[callId] = call;
  }
  sendCallAsync(call);
}

// Called with lock_ held, as in sendCallAsync. The connection cap and the current timeout are
// fixed when the session is made, so setRequestTimeout affects only later sessions.
std::shared_ptr<platform::UrlSession> BCHttpIngestion::session() {
  if (!session_) {
    platform::UrlSessionConfiguration config;
    config.timeoutInterval = requestTimeout_;
    config.maxConnectionsPerHost = static_cast<int>(maxNumberOfConnections_);
    auto queue = delegateQueue_;
    config.delegateQueue = [queue](std::function<void()> work) { queue->async(std::move(work)); };
    session_ = std::make_shared<platform::UrlSession>(config);
  }
  return session_;
}

void BCHttpIngestion::sendCallAsync(const std::shared_ptr<BCIngestionCall>& call) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A paused or disabled ingestion leaves the call waiting in the table, and resume sends it
  // later.
  if (paused_ || !enabled_ || !call) return;
  // Only calls still in the table are sent: a dropped call's late timer sends nothing.
  auto it = pendingCalls_.find(call->callId);
  if (it == pendingCalls_.end() || it->second != call || call->submitted) return;
  auto request = createRequest(call->data, call->eTag, call->authToken);
  // When createRequest yields nothing, as the log ingestion does without an app secret, the call
  // stays in the table unsent.
  if (!request) return;
  request->maxResponseBytes = kMaxReplyBytes;
  // The completion holds the ingestion strongly, so the ingestion stays alive until every running
  // task has completed.
  std::shared_ptr<BCHttpIngestion> self = shared_from_this();
  auto task = session()->dataTask(
      std::move(*request),
      [self, call](std::optional<platform::HttpResponse> response, std::string data,
                   std::optional<platform::Error> error) { self->requestCompleted(call, response, data, error); });
  // Set under the lock before resume, so a completion, which takes lock_, always sees it set; it
  // also stops a second send of the same call.
  call->submitted = true;
  task->resume();
}

// Logs the error or, at verbose level, the response. It then clears submitted and passes the reply
// to the call, unless the call has left the table meanwhile.
void BCHttpIngestion::requestCompleted(const std::shared_ptr<BCIngestionCall>& call,
                                       const std::optional<platform::HttpResponse>& response, const std::string& data,
                                       const std::optional<platform::Error>& error) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (error) {
    BCLogDebug(kBCLogTag, BCStringWithFormat("HTTP request error with code: %lld, domain: %s, "
                                             "description: %s",
                                             static_cast<long long>(error->code), error->domain.c_str(),
                                             error->description.c_str()));
  } else if (response && BCLogger::currentLogLevel() <= BCLogLevelVerbose) {
    logResponse(*response, data);
  }
  call->submitted = false;
  auto it = pendingCalls_.find(call->callId);
  // The pointer comparison catches a newer call made under the same id after a deletion, so the
  // old reply cannot complete it.
  if (it == pendingCalls_.end() || it->second != call) {
    // Dropped by a disable with deletion: its logs are gone, nothing more to do.
    BCLogDebug(kBCLogTag, "HTTP call was canceled; do not process further.");
    return;
  }
  std::optional<std::string> body;
  // With no response the body is absent, whatever data holds.
  if (response) body = data;
  call->callCompleted(response, body, error);
}

// Only text-like bodies are shown, with secrets masked, and an unlabelled body counts as text. For
// example, "image/png" prints "<binary>", while "Application/JSON; charset=utf-8" is lowercased
// and then masked.
void BCHttpIngestion::logResponse(const platform::HttpResponse& response, const std::string& data) {
  std::string payload = "(null)";
  if (!data.empty()) {
    std::string type = lower(response.header("Content-Type").value_or(""));
    if (startsWith(type, "application/json") || type.empty() || startsWith(type, "text/") ||
        startsWith(type, "application/"))
      payload = BCHttpUtil::hideSecretsInPayload(data);
    else
      payload = "<binary>";
  }
  BCLogVerbose(kBCLogTag, BCStringWithFormat("HTTP response received with status code: %ld, "
                                             "payload:\n%s",
                                             response.statusCode, payload.c_str()));
}

void BCHttpIngestion::callCompletedWithResult(BCIngestionCall& call, std::int64_t result) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The call has completed: out of the table first, so a disable below does not complete it again.
  if (!call.callId.empty()) pendingCalls_.erase(call.callId);
  // A recoverable result disables without deletion, so the other calls stay queued for a later
  // re-enable. A fatal result disables with deletion, which cancels the remaining calls, and then
  // tells every delegate.
  if (result == kBCIngestionCallResultRecoverableError) {
    setEnabled(false, false);
  } else if (result == kBCIngestionCallResultFatalError) {
    setEnabled(false, true);
    enumerateDelegates([this](BCIngestionDelegate& d) { d.ingestionDidReceiveFatalError(this); });
  }
  if (call.callId.empty()) {
    BCLogWarning(kBCLogTag, "Call object is invalid");
    return;
  }
  pendingCalls_.erase(call.callId);
  BCLogInfo(kBCLogTag, BCStringWithFormat("Removed call id:%s from pending calls (%zu left)", call.callId.c_str(),
                                          pendingCalls_.size()));
}

// ---- states ----

void BCHttpIngestion::pause() {
  // Only calls not in flight have their retries reset; a running request completes normally and
  // its reply is still handled while paused. Delegates are told while lock_ is held.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (paused_) return;
  BCLogInfo(kBCLogTag, "Pause ingestion.");
  paused_ = true;
  for (auto& [id, call] : pendingCalls_)
    if (!call->submitted) call->resetRetry();
  enumerateDelegates([this](BCIngestionDelegate& d) { d.ingestionDidPause(this); });
}

void BCHttpIngestion::resume() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A disabled ingestion stays paused even when the network comes back.
  if (!paused_ || !enabled_) return;
  BCLogInfo(kBCLogTag, "Resume ingestion.");
  paused_ = false;
  // Calls waiting on a retry timer are sent now as well, since only submitted calls are skipped.
  std::vector<std::shared_ptr<BCIngestionCall>> idle;
  for (auto& [id, call] : pendingCalls_)
    if (!call->submitted) idle.push_back(call);
  for (auto& call : idle) sendCallAsync(call);
  enumerateDelegates([this](BCIngestionDelegate& d) { d.ingestionDidResume(this); });
}

// Disabling always pauses. With deleteDataOnDisabled it also cancels the running tasks, drops the
// session and empties the table, calling each handler under the lock with a connection-paused
// error. Enabling does not resume directly; it only restarts the notifier.
void BCHttpIngestion::setEnabled(bool enabled, bool deleteDataOnDisabled) {
  std::shared_ptr<BC_Reachability> monitor;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    monitor = reachability_;
    if (!enabled) {
      pause();
      if (deleteDataOnDisabled) {
        if (session_) session_->invalidateAndCancel();
        session_.reset();
        // Their logs are being deleted: no timer of theirs may send them after a re-enable. Each
        // caller still hears of its call, as cancelled, so nothing waits for a reply for ever.
        auto dropped = std::move(pendingCalls_);
        pendingCalls_.clear();
        const platform::Error cancelled(kBCErrorDomain, kBCConnectionPausedErrorCode,
                                        "Canceled, connection paused with log deletion.");
        for (auto& [id, call] : dropped) {
          call->resetTimer();
          if (call->completionHandler) call->completionHandler(id, std::nullopt, std::nullopt, cancelled);
        }
      }
    }
  }
  // Outside the lock: on the main thread the notifier tells its observers at once, and each takes
  // its observer's lock before its owner's (this ingestion's among them), the reverse order.
  // The notifier's first notification resumes the ingestion when the network is up.
  if (!monitor) return;
  if (enabled)
    monitor->startNotifier();
  else
    monitor->stopNotifier();
}

bool BCHttpIngestion::isPaused() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return paused_;
}

// Sets the flag only: no delegate is told, and no waiting call is sent or reset.
void BCHttpIngestion::setPaused(bool paused) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  paused_ = paused;
}

bool BCHttpIngestion::isEnabled() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return enabled_;
}

std::size_t BCHttpIngestion::pendingCallCount() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return pendingCalls_.size();
}

std::shared_ptr<BCIngestionCall> BCHttpIngestion::pendingCall(const std::string& callId) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = pendingCalls_.find(callId);
  return it == pendingCalls_.end() ? nullptr : it->second;
}

void BCHttpIngestion::setRequestTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  requestTimeout_ = timeout;
}

std::shared_ptr<BC_Reachability> BCHttpIngestion::reachability() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return reachability_;
}

void BCHttpIngestion::setReachability(std::shared_ptr<BC_Reachability> reachability) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  reachability_ = std::move(reachability);
}

// Without a monitor, the network counts as reachable.
bool BCHttpIngestion::isNetworkReachable() {
  auto monitor = reachability();
  return !monitor || monitor->currentReachabilityStatus() != BCNetworkStatusNotReachable;
}

void BCHttpIngestion::networkStateChanged() {
  auto monitor = reachability();
  if (monitor && monitor->currentReachabilityStatus() == BCNetworkStatusNotReachable) {
    BCLogInfo(kBCLogTag, "Internet connection is down.");
    pause();
  } else {
    BCLogInfo(kBCLogTag, "Internet connection is up.");
    resume();
  }
}

// ---- delegates ----

void BCHttpIngestion::addDelegate(const std::shared_ptr<BCIngestionDelegate>& delegate) {
  // Delegates are held weakly and compared by object, so adding the same delegate twice keeps a
  // single entry.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto& d : delegates_)
    if (d.lock() == delegate) return;
  delegates_.push_back(delegate);
}

void BCHttpIngestion::removeDelegate(const std::shared_ptr<BCIngestionDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Also removes entries whose delegate has already been destroyed.
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const auto& d) {
                                    auto strong = d.lock();
                                    return !strong || strong == delegate;
                                  }),
                   delegates_.end());
}

// Takes strong references first, so no delegate disappears mid-call and a callback that adds or
// removes delegates does not disturb the loop. Callers hold lock_.
template <typename F>
void BCHttpIngestion::enumerateDelegates(F f) {
  std::vector<std::shared_ptr<BCIngestionDelegate>> snapshot;
  for (auto& d : delegates_)
    if (auto strong = d.lock()) snapshot.push_back(strong);
  for (auto& d : snapshot) f(*d);
}

// ---- URLs, headers, logging ----

std::string BCHttpIngestion::sendURL() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return sendURL_;
}

void BCHttpIngestion::setBaseURL(const std::string& baseUrl) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  baseURL_ = baseUrl;
  auto fresh = platform::parseUrl(baseUrl + apiPath_);
  auto current = platform::parseUrl(sendURL_);
  if (fresh && current) {
    platform::UrlParts parts = *current;
    parts.scheme = fresh->scheme;
    parts.user = fresh->user;
    parts.password = fresh->password;
    parts.host = fresh->host;
    parts.port = fresh->port;
    parts.path = fresh->path;
    if (auto url = platform::composeUrl(parts)) {
      sendURL_ = *url;
      return;
    }
  }
  BCLogInfo(kBCLogTag, "Failed to update HTTP URL " + sendURL_ + " with " + baseUrl);
}

std::optional<std::string> BCHttpIngestion::eTagFromResponse(const platform::HttpResponse& response) {
  return response.header("etag");
}

std::string BCHttpIngestion::prettyPrintHeaders(const platform::HttpHeaders& headers) {
  std::string out;
  for (const auto& [key, value] : headers) {
    if (!out.empty()) out += ", ";
    out += key + " = " + obfuscateHeaderValue(value, key);
  }
  return out;
}

// A body below the threshold, or one whose compression yields nothing, is sent as it is with no
// Content-Encoding header.
void BCHttpIngestion::compressBodyIfLarge(platform::UrlRequest& request) {
  if (request.body.size() < kBCCompressionThreshold) return;
  if (auto gz = BCCompression::compressData(request.body)) {
    request.body = std::move(*gz);
    platform::setHeader(request.headers, "Content-Encoding", "gzip");
  }
}

void BCHttpIngestion::logRequest(const platform::UrlRequest& request) {
  // Returns before the header text is built whenever verbose logging is off.
  if (BCLogger::currentLogLevel() > BCLogLevelVerbose) return;
  BCLogVerbose(kBCLogTag, "URL: " + request.url);
  BCLogVerbose(kBCLogTag, "Headers: " + prettyPrintHeaders(request.headers));
}
