/*
 * Declares the interface of standalone HTTP clients and the client that implements it. Callers
 * send through sendAsync and steer the client with pause, resume and setEnabled. The
 * implementation guards its flags, session and call set with one recursive mutex, so these methods
 * may call one another while it is held. Instances are owned by shared_ptr, because sending and
 * retrying take weak_from_this.
 */
#pragma once
// BCHttpClient: a general HTTP client of the telemetry library (any URL, method, headers and
// body) with the ingestions' retry, reachability and masking rules, but without call ids,
// delegates or result classification.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/HttpClient/BCHttpCall.h"
#include "Beacon/Internals/Network/BC_Reachability.h"
#include "platform/exec/queue.h"
#include "platform/notify/notification_center.h"

class BCHttpClientProtocol {
 public:
  virtual ~BCHttpClientProtocol() = default;
  virtual void sendAsync(const std::string& url, const std::string& method, const platform::HttpHeaders& headers,
                         const std::optional<std::string>& data, BCHttpRequestCompletionHandler completionHandler) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void setEnabled(bool enabled) = 0;
};

class BCHttpClient : public BCHttpClientProtocol, public std::enable_shared_from_this<BCHttpClient> {
 public:
  using Interval = BCHttpCall::Interval;
  // Taken from the retry policy's defaults; make and makeWithMaxHttpConnectionsPerHost pass these.
  static std::vector<Interval> defaultRetryIntervals() { return BCRetryPolicy::defaultIntervals(); }

  // The designated form; the others fill defaults (platform connection limit, 10/300/1200 s,
  // compression on, the internet-connection monitor).
  BCHttpClient(std::optional<int> maxHttpConnectionsPerHost, std::vector<Interval> retryIntervals,
               std::shared_ptr<BC_Reachability> reachability, bool compressionEnabled);
  // Every factory watches internet-connection reachability; makeNoRetries gives each call an empty
  // interval list.
  static std::shared_ptr<BCHttpClient> make(bool compressionEnabled = true);
  static std::shared_ptr<BCHttpClient> makeNoRetries(bool compressionEnabled);
  static std::shared_ptr<BCHttpClient> makeWithMaxHttpConnectionsPerHost(int connections, bool compressionEnabled);
  ~BCHttpClient() override;

  void sendAsync(const std::string& url, const std::string& method, const platform::HttpHeaders& headers,
                 const std::optional<std::string>& data, BCHttpRequestCompletionHandler completionHandler) override;
  void pause() override;
  void resume() override;
  void setEnabled(bool enabled) override;
  // Invoked by the reachability observer: pauses when the monitor reports not reachable and
  // resumes otherwise.
  void networkStateChanged();

  std::size_t pendingCallCount();
  // Shortens the request time-out (tests); applies to sessions made afterwards.
  void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }

 private:
  void sendCallAsync(const std::shared_ptr<BCHttpCall>& call);
  void requestCompleted(const std::shared_ptr<BCHttpCall>& call, const std::string& data,
                        const std::optional<platform::HttpResponse>& response,
                        const std::optional<platform::Error>& error);
  std::shared_ptr<platform::UrlSession> makeSession();
  std::string obfuscateHeaderValue(const std::string& value, const std::string& key);

  // Recursive because setEnabled calls pause and resume, and resume calls sendCallAsync, each of
  // which takes the lock again.
  std::recursive_mutex lock_;
  std::optional<int> maxConnections_;
  std::vector<Interval> retryIntervals_;
  std::shared_ptr<BC_Reachability> reachability_;
  bool compressionEnabled_;
  // paused_ holds sends back; enabled_ set to false also makes sendAsync reject new requests at
  // once.
  bool paused_ = false;
  bool enabled_ = true;
  std::chrono::milliseconds requestTimeout_{60000};
  platform::QueuePtr delegateQueue_;
  // Null until the first send and again after a disable.
  std::shared_ptr<platform::UrlSession> session_;
  // Keyed by pointer, so a call is held only once. A call stays here through its retries until it
  // is reported or cancelled.
  std::set<std::shared_ptr<BCHttpCall>> pendingCalls_;
  // Holds a callback with a raw pointer to this client; the destructor releases it early.
  std::unique_ptr<BCReachabilityObserver> reachabilityObserver_;
};
