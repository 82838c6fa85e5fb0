/*
 * Declares the three interfaces that link an uploader to its calls and its listeners. A call
 * reports back through BCIngestionCallDelegate: it asks to be resent, gives its result, and asks
 * whether the network is up. BCIngestionProtocol extends that delegate with sending, pausing,
 * enabling and listener registration, so the ingestion itself acts as its calls' delegate.
 * BCIngestionDelegate receives pause, resume and fatal-error events.
 */
#pragma once
// The interfaces of an HTTP uploader, of its listeners and of its calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCLogContainer.h"
#include "Beacon/Internals/Network/BCErrors.h"
#include "platform/net/net_error.h"
#include "platform/net/url_session.h"

using BCLogContainerPtr = std::shared_ptr<BCLogContainer>;

// Results a call reports to its ingestion.
inline constexpr std::int64_t kBCIngestionCallResultSuccess = 100;
// Reported when the status counts as recoverable but the call has used up its retries.
inline constexpr std::int64_t kBCIngestionCallResultRecoverableError = 500;
// Reported for any other error except a cancelled request; a cancelled request reports success.
inline constexpr std::int64_t kBCIngestionCallResultFatalError = 999;

// (call id, HTTP response, response body, error).
using BCSendAsyncCompletionHandler =
    std::function<void(const std::string& callId, const std::optional<platform::HttpResponse>&,
                       const std::optional<std::string>& data, const std::optional<platform::Error>& error)>;

// Declared ahead of use because BCIngestionCall.h includes this header.
class BCIngestionCall;
class BCIngestionProtocol;

class BCIngestionCallDelegate {
 public:
  virtual ~BCIngestionCallDelegate() = default;
  // The call's retry timer invokes this to send the same call again once its delay has passed.
  virtual void sendCallAsync(const std::shared_ptr<BCIngestionCall>& call) = 0;
  // Receives one of the three result codes above when a call finishes for good; a call that is
  // still retrying does not report.
  virtual void callCompletedWithResult(BCIngestionCall& call, std::int64_t result) = 0;
  // Whether the ingestion's own monitor reports the network up right now.
  virtual bool isNetworkReachable() = 0;
};

class BCIngestionDelegate {
 public:
  virtual ~BCIngestionDelegate() = default;
  // Every hook defaults to doing nothing, so a listener overrides only the events it needs.
  virtual void ingestionDidPause(BCIngestionProtocol* ingestion) { (void)ingestion; }
  virtual void ingestionDidResume(BCIngestionProtocol* ingestion) { (void)ingestion; }
  virtual void ingestionDidReceiveFatalError(BCIngestionProtocol* ingestion) { (void)ingestion; }
};

// Only shared_ptr to it appears here, so an incomplete type is enough.
class BC_Reachability;

// The sendAsync overloads differ only in whether they pass an optional eTag and auth token.
class BCIngestionProtocol : public BCIngestionCallDelegate {
 public:
  virtual void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                         BCSendAsyncCompletionHandler handler) = 0;
  virtual void sendAsync(const BCLogContainerPtr& data, BCSendAsyncCompletionHandler handler) = 0;
  virtual void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                         const std::optional<std::string>& authToken, BCSendAsyncCompletionHandler handler) = 0;
  virtual void sendAsyncWithETag(const BCLogContainerPtr& data, const std::optional<std::string>& eTag,
                                 BCSendAsyncCompletionHandler handler) = 0;
  virtual void addDelegate(const std::shared_ptr<BCIngestionDelegate>& delegate) = 0;
  virtual void removeDelegate(const std::shared_ptr<BCIngestionDelegate>& delegate) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual std::shared_ptr<BC_Reachability> reachability() = 0;
  virtual void setReachability(std::shared_ptr<BC_Reachability> reachability) = 0;
  virtual bool isPaused() = 0;
  virtual void setPaused(bool paused) = 0;
  virtual bool isReadyToSend() = 0;
  virtual void setEnabled(bool enabled, bool deleteDataOnDisabled) = 0;
};
