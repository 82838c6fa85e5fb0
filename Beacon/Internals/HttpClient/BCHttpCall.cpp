/*
 * Builds one standalone HTTP call. The constructor gzips a large body when compression is on and
 * gives any body a JSON content type if the caller set none. startRetryTimer arms the call's retry
 * timer so that the retry event reaches the call only while the call still lives.
 */
#include "Beacon/Internals/HttpClient/BCHttpCall.h"

#include "Beacon/Internals/Network/BCCompression.h"

BCHttpCall::BCHttpCall(std::string url, std::string method, platform::HttpHeaders headers,
                       std::optional<std::string> data, std::vector<Interval> retryIntervals, bool compressionEnabled,
                       BCHttpRequestCompletionHandler completionHandler)
    : url(std::move(url)),
      method(std::move(method)),
      headers(std::move(headers)),
      data(std::move(data)),
      completionHandler(std::move(completionHandler)),
      retry_(BCRetryPolicy(std::move(retryIntervals), BCRetryPolicy::Unit::Milliseconds)) {
  // Only bodies of at least kBCCompressionThreshold bytes are compressed. If compressData yields
  // nothing, the plain body and the given headers stay as they are.
  if (compressionEnabled && this->data && this->data->size() >= kBCCompressionThreshold) {
    if (auto gz = BCCompression::compressData(*this->data)) {
      this->data = std::move(*gz);
      platform::setHeader(this->headers, "Content-Encoding", "gzip");
    }
  }
  // This runs after compression, so a gzipped body still gets a Content-Type, and a Content-Type
  // the caller supplied is kept.
  if (this->data && !platform::findHeader(this->headers, "Content-Type"))
    this->headers.emplace_back("Content-Type", "application/json");
}

void BCHttpCall::startRetryTimer(std::int64_t statusCode, std::optional<std::chrono::milliseconds> retryAfter,
                                 std::function<void(BCHttpCall&)> event) {
  // The timer holds the call only weakly, so a call dropped from the client's set is freed and its
  // pending event does nothing.
  std::weak_ptr<BCHttpCall> weak = weak_from_this();
  retry_.start(statusCode, retryAfter, weak, [weak, event = std::move(event)] {
    if (auto call = weak.lock()) event(*call);
  });
}
