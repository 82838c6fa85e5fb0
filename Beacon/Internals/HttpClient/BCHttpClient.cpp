/*
 * Sends arbitrary HTTP requests on a lazily made session and retries recoverable replies per call.
 * sendAsync wraps each request in a BCHttpCall and hands it to sendCallAsync, which records the
 * call in pendingCalls_ and starts a data task unless the client is paused or the call is already
 * in flight. The reply goes to requestCompleted, which does one of three things: arms the call's
 * retry timer (whose event calls sendCallAsync again), leaves the call pending for the next
 * resume, or removes it and runs its handler outside the lock. pause, resume and setEnabled share
 * the recursive lock_ with these paths, and reachability notifications drive pause and resume.
 */
#include "Beacon/Internals/HttpClient/BCHttpClient.h"

#include "Beacon/Internals/Network/BCErrors.h"
#include "Beacon/Internals/Network/BCHttpUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "platform/exec/executor.h"

// The observer's callback captures a raw this, which is why the destructor resets
// reachabilityObserver_ right after stopping the notifier.
BCHttpClient::BCHttpClient(std::optional<int> maxHttpConnectionsPerHost, std::vector<Interval> retryIntervals,
                           std::shared_ptr<BC_Reachability> reachability, bool compressionEnabled)
    : maxConnections_(maxHttpConnectionsPerHost),
      retryIntervals_(std::move(retryIntervals)),
      reachability_(std::move(reachability)),
      compressionEnabled_(compressionEnabled) {
  // Session callbacks are funnelled through this serial queue (see makeSession), so the
  // completions of different calls never overlap.
  delegateQueue_ = platform::Executor::shared().makeSerialQueue("io.beacon.httpclient.delegate");
  reachabilityObserver_ = std::make_unique<BCReachabilityObserver>([this] { networkStateChanged(); });
  if (reachability_) reachability_->startNotifier();
}

std::shared_ptr<BCHttpClient> BCHttpClient::make(bool compressionEnabled) {
  return std::make_shared<BCHttpClient>(std::nullopt, defaultRetryIntervals(),
                                        BC_Reachability::reachabilityForInternetConnection(), compressionEnabled);
}

std::shared_ptr<BCHttpClient> BCHttpClient::makeNoRetries(bool compressionEnabled) {
  return std::make_shared<BCHttpClient>(std::nullopt, std::vector<Interval>{},
                                        BC_Reachability::reachabilityForInternetConnection(), compressionEnabled);
}

std::shared_ptr<BCHttpClient> BCHttpClient::makeWithMaxHttpConnectionsPerHost(int connections,
                                                                              bool compressionEnabled) {
  return std::make_shared<BCHttpClient>(connections, defaultRetryIntervals(),
                                        BC_Reachability::reachabilityForInternetConnection(), compressionEnabled);
}

// Notifications stop first, so networkStateChanged is not started during teardown. Running tasks
// are allowed to finish, and their completions find the client gone through the weak pointer and
// do nothing.
BCHttpClient::~BCHttpClient() {
  if (reachability_) reachability_->stopNotifier();
  reachabilityObserver_.reset();
  for (auto& call : pendingCalls_) call->resetRetry();
  if (session_) session_->finishTasksAndInvalidate();
}

// Uses the current requestTimeout_ and connection cap, so setRequestTimeout affects only sessions
// made later. The queue pointer is copied into the lambda so the session does not refer back to
// the client.
std::shared_ptr<platform::UrlSession> BCHttpClient::makeSession() {
  platform::UrlSessionConfiguration config;
  config.timeoutInterval = requestTimeout_;
  if (maxConnections_) config.maxConnectionsPerHost = *maxConnections_;
  auto queue = delegateQueue_;
  config.delegateQueue = [queue](std::function<void()> work) { queue->async(std::move(work)); };
  return std::make_shared<platform::UrlSession>(config);
}

// When disabled, the handler is called at once with a disabled error, after unlocking so that the
// handler runs without the client's lock held.
void BCHttpClient::sendAsync(const std::string& url, const std::string& method, const platform::HttpHeaders& headers,
                             const std::optional<std::string>& data, BCHttpRequestCompletionHandler completionHandler) {
  std::unique_lock<std::recursive_mutex> lock(lock_);
  if (!enabled_) {
    lock.unlock();
    if (completionHandler)
      completionHandler(std::nullopt, std::nullopt,
                        platform::Error(kBCErrorDomain, kBCDisabledErrorCode, "The service is disabled."));
    return;
  }
  // Each call gets its own copy of the retry intervals and the compression setting in force at
  // this moment.
  auto call = std::make_shared<BCHttpCall>(url, method, headers, data, retryIntervals_, compressionEnabled_,
                                           std::move(completionHandler));
  sendCallAsync(call);
}

void BCHttpClient::sendCallAsync(const std::shared_ptr<BCHttpCall>& call) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  pendingCalls_.insert(call);
  // The call is recorded even when paused or already in flight; resume later sends every recorded
  // call that is not in progress. Inserting an already-recorded call into the set changes nothing.
  if (paused_ || call->inProgress) return;
  platform::UrlRequest request;
  request.url = call->url;
  request.method = call->method;
  request.headers = call->headers;
  request.body = call->data.value_or("");
  // The header text is built only at verbose level, with Authorization and App-Secret values
  // masked.
  if (BCLogger::currentLogLevel() <= BCLogLevelVerbose) {
    BCLogVerbose(kBCLogTag, "URL: " + request.url);
    std::string rendered;
    for (const auto& [k, v] : request.headers)
      rendered += (rendered.empty() ? "" : ", ") + k + " = " + obfuscateHeaderValue(v, k);
    BCLogVerbose(kBCLogTag, "Headers: " + rendered);
  }
  // The session is made on first send and again by setEnabled(true); setEnabled(false) drops it.
  if (!session_) session_ = makeSession();
  // The completion holds the client weakly and the call strongly, so the call outlives its request
  // while the client can still be destroyed.
  std::weak_ptr<BCHttpClient> weak = weak_from_this();
  auto task =
      session_->dataTask(std::move(request), [weak, call](std::optional<platform::HttpResponse> response,
                                                          std::string data, std::optional<platform::Error> error) {
        if (auto self = weak.lock()) self->requestCompleted(call, data, response, error);
      });
  // Set while lock_ is held, so a completion, which also takes lock_, cannot clear the flag before
  // it is set.
  call->inProgress = true;
  task->resume();
}

// Decides the call's fate under the lock and copies out what the handler needs, then runs the
// handler after the lock is released.
void BCHttpClient::requestCompleted(const std::shared_ptr<BCHttpCall>& call, const std::string& data,
                                    const std::optional<platform::HttpResponse>& response,
                                    const std::optional<platform::Error>& error) {
  BCHttpRequestCompletionHandler handler;
  std::optional<std::string> body;
  std::optional<platform::HttpResponse> handedResponse;
  std::optional<platform::Error> handedError;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    call->inProgress = false;
    // A call missing from pendingCalls_ was removed by setEnabled(false), which has already
    // reported it to its handler as cancelled.
    if (!pendingCalls_.count(call)) {
      BCLogDebug(kBCLogTag, "HTTP call was canceled; do not process further.");
      return;
    }
    // Status 0 stands for no response at all.
    long status = response ? response->statusCode : 0;
    bool networkDown = reachability_ && reachability_->currentReachabilityStatus() == BCNetworkStatusNotReachable;
    // Retries only when the transport succeeded, BCHttpUtil counts the status as recoverable, and
    // the call still has retries left. The call stays in pendingCalls_ while its timer runs.
    if (!error && BCHttpUtil::isRecoverableError(status) && !call->hasReachedMaxRetries()) {
      std::optional<std::chrono::milliseconds> retryAfter;
      // The server may set the delay in decimal milliseconds: "1500" gives 1500 ms. A value with
      // no leading digits or a negative one is ignored, and the policy's own delay applies.
      if (auto header = response->header("x-bc-retry-after-ms")) {
        char* end = nullptr;
        long long ms = std::strtoll(header->c_str(), &end, 10);
        if (end != header->c_str() && ms >= 0) retryAfter = std::chrono::milliseconds(ms);
      }
      std::weak_ptr<BCHttpClient> weak = weak_from_this();
      // The timer event resends through sendCallAsync, which holds the call back if the client has
      // been paused meanwhile.
      call->startRetryTimer(status, retryAfter, [weak](BCHttpCall& c) {
        if (auto self = weak.lock()) self->sendCallAsync(c.shared_from_this());
      });
      return;
    }
    if (!error) {
      if (BCLogger::currentLogLevel() <= BCLogLevelVerbose)
        BCLogVerbose(kBCLogTag, BCStringWithFormat(
                                    "HTTP response received with status code: "
                                    "%ld, payload:\n%s",
                                    status, data.empty() ? "(null)" : BCHttpUtil::hideSecretsInPayload(data).c_str()));
      // Any status that is not retried, success or not, is handed to the handler with its body;
      // judging the status is left to the caller.
      body = data;
      handedResponse = response;
    } else if ((BCHttpUtil::isNoInternetConnectionError(error) || BCHttpUtil::isSSLConnectionError(error)) &&
               networkDown) {
      // The network is really down: the call waits for the next resume.
      call->resetRetry();
      BCLogInfo(kBCLogTag,
                std::string("HTTP call failed with error: ") + (BCHttpUtil::isNoInternetConnectionError(error)
                                                                    ? "Internet connection is down."
                                                                    : "Could not establish secure connection."));
      return;
    } else {
      // Any other failure (a reset or TLS failure while the network is up included) is
      // reported, never left pending for good.
      BCLogError(kBCLogTag, BCStringWithFormat("HTTP request error with code: %lld, domain: %s, "
                                               "description: %s",
                                               static_cast<long long>(error->code), error->domain.c_str(),
                                               error->description.c_str()));
      // An empty body on error is passed as no body at all.
      body = data.empty() ? std::nullopt : std::optional<std::string>(data);
      handedError = error;
    }
    // Only reported calls leave the set. The handler is copied so it can run after the lock is
    // released.
    pendingCalls_.erase(call);
    handler = call->completionHandler;
  }
  if (handler) handler(body, handedResponse, handedError);
}

// Running tasks are not cancelled. Every pending call's retry state is reset so its retries start
// over, and sendCallAsync holds new sends until resume.
void BCHttpClient::pause() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (paused_) return;
  BCLogInfo(kBCLogTag, "Pause HTTP client.");
  paused_ = true;
  for (auto& call : pendingCalls_) call->resetRetry();
}

// Does nothing while disabled. Idle calls are gathered into a vector first, so the loop does not
// walk pendingCalls_ while sendCallAsync updates it.
void BCHttpClient::resume() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!paused_ || !enabled_) return;
  BCLogInfo(kBCLogTag, "Resume HTTP client.");
  paused_ = false;
  std::vector<std::shared_ptr<BCHttpCall>> idle;
  for (auto& call : pendingCalls_)
    if (!call->inProgress) idle.push_back(call);
  for (auto& call : idle) sendCallAsync(call);
}

// Disabling pauses the client, cancels the running tasks, empties the set and, after the lock is
// released, reports each dropped call to its handler as cancelled. Enabling makes a fresh session
// and resumes.
void BCHttpClient::setEnabled(bool enabled) {
  std::vector<std::shared_ptr<BCHttpCall>> cancelled;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (enabled) {
      session_ = makeSession();
      // The pause() made during the earlier disable left paused_ set, so this resume goes through.
      resume();
    } else {
      pause();
      // Cancelled tasks still complete, but requestCompleted then finds their call gone from the
      // set and returns.
      if (session_) session_->invalidateAndCancel();
      session_.reset();
      cancelled.assign(pendingCalls_.begin(), pendingCalls_.end());
      pendingCalls_.clear();
    }
  }
  // Outside the lock: on the main thread the notifier tells its observers at once, and each takes
  // its observer's lock before its owner's (this client's among them), the reverse order.
  if (reachability_) {
    if (enabled)
      reachability_->startNotifier();
    else
      reachability_->stopNotifier();
  }
  // Handlers run outside the lock, so they may call back into the client.
  for (auto& call : cancelled) {
    call->resetRetry();
    if (call->completionHandler)
      call->completionHandler(std::nullopt, std::nullopt,
                              platform::Error(kBCErrorDomain, kBCCanceledErrorCode, "The operation was canceled."));
  }
}

void BCHttpClient::networkStateChanged() {
  // With no reachability monitor, the network counts as up.
  if (reachability_ && reachability_->currentReachabilityStatus() == BCNetworkStatusNotReachable) {
    BCLogInfo(kBCLogTag, "Internet connection is down.");
    pause();
  } else {
    BCLogInfo(kBCLogTag, "Internet connection is up.");
    resume();
  }
}

std::size_t BCHttpClient::pendingCallCount() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return pendingCalls_.size();
}

// Masks only Authorization and App-Secret values for logging; other headers are printed as they
// are.
std::string BCHttpClient::obfuscateHeaderValue(const std::string& value, const std::string& key) {
  if (key == "Authorization") return BCHttpUtil::hideAuthToken(value);
  if (key == "App-Secret") return BCHttpUtil::hideSecret(value);
  return value;
}
