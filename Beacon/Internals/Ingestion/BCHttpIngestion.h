#pragma once
// BCHttpIngestion: the base of the telemetry uploaders. It owns one URL session, the table of
// calls in flight by call id, the enabled and paused states and the reaction to reachability,
// turns a finished call into carrying on, disabling, or a fatal error, and logs requests and
// responses with their secrets masked. Subclasses build the requests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Beacon/Internals/Ingestion/BCIngestionCall.h"
#include "Beacon/Internals/Ingestion/BCIngestionProtocol.h"
#include "Beacon/Internals/Network/BC_Reachability.h"
#include "platform/exec/queue.h"
#include "platform/net/url_session.h"
#include "platform/notify/notification_center.h"

class BCHttpIngestion : public BCIngestionProtocol, public std::enable_shared_from_this<BCHttpIngestion> {
 public:
  using QueryStrings = std::vector<std::pair<std::string, std::string>>;
  using Interval = BCIngestionCall::Interval;
  static std::vector<Interval> defaultRetryIntervals() { return BCRetryPolicy::defaultIntervals(); }
  // The service answers an upload with a short JSON status; a longer reply is cut off there and
  // the upload fails (and is retried) rather than held in memory whole.
  static constexpr std::size_t kMaxReplyBytes = 16 * 1024;

  BCHttpIngestion(std::string baseUrl, std::string apiPath, platform::HttpHeaders headers, QueryStrings queryStrings,
                  std::shared_ptr<BC_Reachability> reachability,
                  std::vector<Interval> retryIntervals = defaultRetryIntervals(),
                  std::int64_t maxNumberOfConnections = 4);
  ~BCHttpIngestion() override;

  // ---- BCIngestionProtocol ----
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                 BCSendAsyncCompletionHandler handler) override;
  void sendAsync(const BCLogContainerPtr& data, BCSendAsyncCompletionHandler handler) override;
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                 const std::optional<std::string>& authToken, BCSendAsyncCompletionHandler handler) override;
  void sendAsyncWithETag(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                         BCSendAsyncCompletionHandler handler) override;
  void addDelegate(const std::shared_ptr<BCIngestionDelegate>& delegate) override;
  void removeDelegate(const std::shared_ptr<BCIngestionDelegate>& delegate) override;
  void pause() override;
  void resume() override;
  std::shared_ptr<BC_Reachability> reachability() override;
  void setReachability(std::shared_ptr<BC_Reachability> reachability) override;
  bool isPaused() override;
  void setPaused(bool paused) override;
  bool isReadyToSend() override { return true; }
  void setEnabled(bool enabled, bool deleteDataOnDisabled) override;
  void sendCallAsync(const std::shared_ptr<BCIngestionCall>& call) override;
  void callCompletedWithResult(BCIngestionCall& call, std::int64_t result) override;
  bool isNetworkReachable() override;

  // ---- hooks ----
  virtual std::optional<platform::UrlRequest> createRequest(const BCLogContainerPtr& data,
                                                            const std::optional<std::string>& eTag,
                                                            const std::optional<std::string>& authToken) {
    (void)data, (void)eTag, (void)authToken;
    return std::nullopt;
  }
  virtual std::string obfuscateHeaderValue(const std::string& value, const std::string& key) {
    (void)key;
    return value;
  }
  std::string prettyPrintHeaders(const platform::HttpHeaders& headers);

  void setBaseURL(const std::string& baseUrl);
  void networkStateChanged();
  static std::optional<std::string> eTagFromResponse(const platform::HttpResponse& response);

  std::string sendURL();
  bool isEnabled();
  std::size_t pendingCallCount();
  std::shared_ptr<BCIngestionCall> pendingCall(const std::string& callId);
  // The session's time-out (60 seconds unless a test shortens it); applies to the next session.
  void setRequestTimeout(std::chrono::milliseconds timeout);

 protected:
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                 const std::optional<std::string>& authToken, const std::string& callId,
                 BCSendAsyncCompletionHandler handler);
  // Sends a log container under its batch id; an invalid container is reported to the handler
  // at once and nothing is sent.
  void sendBatch(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                 BCSendAsyncCompletionHandler handler);
  // Adds "Content-Encoding: gzip" and the compressed body from the threshold on.
  static void compressBodyIfLarge(platform::UrlRequest& request);
  // Logs "URL: ..." and "Headers: ..." when the level is verbose.
  void logRequest(const platform::UrlRequest& request);

  std::string baseURL_;
  std::string apiPath_;
  platform::HttpHeaders httpHeaders_;

 private:
  void requestCompleted(const std::shared_ptr<BCIngestionCall>& call,
                        const std::optional<platform::HttpResponse>& response, const std::string& data,
                        const std::optional<platform::Error>& error);
  void logResponse(const platform::HttpResponse& response, const std::string& data);
  std::shared_ptr<platform::UrlSession> session();
  template <typename F>
  void enumerateDelegates(F f);

  std::recursive_mutex lock_;
  std::string sendURL_;
  std::shared_ptr<BC_Reachability> reachability_;
  std::map<std::string, std::shared_ptr<BCIngestionCall>> pendingCalls_;
  std::shared_ptr<platform::UrlSession> session_;
  platform::QueuePtr delegateQueue_;
  std::int64_t maxNumberOfConnections_;
  std::vector<Interval> callsRetryIntervals_;
  std::vector<std::weak_ptr<BCIngestionDelegate>> delegates_;
  std::chrono::milliseconds requestTimeout_{60000};
  bool enabled_ = true;
  bool paused_ = false;
  std::unique_ptr<BCReachabilityObserver> reachabilityObserver_;
};
