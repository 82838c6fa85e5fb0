#pragma once
// What the host may learn of the analytics logs being sent. Every operation is optional (the
// defaults do nothing); they run on the channel group's queue.

#include <memory>
#include <optional>

#include "platform/net/net_error.h"

class BCAnalytics;
class BCEventLog;
class BCPageLog;

class BCAnalyticsDelegate {
 public:
  virtual ~BCAnalyticsDelegate() = default;
  virtual void analyticsWillSendEventLog(BCAnalytics&, const std::shared_ptr<BCEventLog>&) {}
  virtual void analyticsWillSendPageLog(BCAnalytics&, const std::shared_ptr<BCPageLog>&) {}
  virtual void analyticsDidSucceedSendingEventLog(BCAnalytics&, const std::shared_ptr<BCEventLog>&) {}
  virtual void analyticsDidSucceedSendingPageLog(BCAnalytics&, const std::shared_ptr<BCPageLog>&) {}
  virtual void analyticsDidFailSendingEventLog(BCAnalytics&, const std::shared_ptr<BCEventLog>&,
                                               const std::optional<platform::Error>&) {}
  virtual void analyticsDidFailSendingPageLog(BCAnalytics&, const std::shared_ptr<BCPageLog>&,
                                              const std::optional<platform::Error>&) {}
};
