/*
 * Holds one report's fields in private members, each filled once by the constructor and read back
 * through const accessors that return references. The signal is the one field with a setter, and
 * isAppKill reads it at call time, so changing it changes that answer. BCDevice is only declared
 * here and is shared through a shared pointer, so this header needs no device definition.
 */
#pragma once
// The read-only summary of one crash (or handled error) handed to the application: to the
// delegate's decision and notification callbacks, to the user-confirmation step, and as the crash
// of the previous launch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/value.h"

class BCDevice;

class BCErrorReport {
 public:
  // The optional strings and the device pointer are moved in and the dates are copied. The process
  // id is a plain integer with no absent state, unlike the other fields.
  BCErrorReport(std::optional<std::string> errorId, std::optional<std::string> reporterKey,
                std::optional<std::string> signal, std::optional<std::string> exceptionName,
                std::optional<std::string> exceptionReason, std::optional<platform::Date> appStartTime,
                std::optional<platform::Date> appErrorTime, std::shared_ptr<BCDevice> device,
                std::uint64_t appProcessIdentifier)
      : incidentIdentifier_(std::move(errorId)),
        reporterKey_(std::move(reporterKey)),
        signal_(std::move(signal)),
        exceptionName_(std::move(exceptionName)),
        exceptionReason_(std::move(exceptionReason)),
        appStartTime_(appStartTime),
        appErrorTime_(appErrorTime),
        device_(std::move(device)),
        appProcessIdentifier_(appProcessIdentifier) {}

  // Each returned reference stays valid only as long as this report does.
  const std::optional<std::string>& incidentIdentifier() const { return incidentIdentifier_; }
  const std::optional<std::string>& reporterKey() const { return reporterKey_; }
  const std::optional<std::string>& signal() const { return signal_; }
  void setSignal(std::optional<std::string> signal) { signal_ = std::move(signal); }
  const std::optional<std::string>& exceptionName() const { return exceptionName_; }
  const std::optional<std::string>& exceptionReason() const { return exceptionReason_; }
  const std::optional<platform::Date>& appStartTime() const { return appStartTime_; }
  const std::optional<platform::Date>& appErrorTime() const { return appErrorTime_; }
  const std::shared_ptr<BCDevice>& device() const { return device_; }
  std::uint64_t appProcessIdentifier() const { return appProcessIdentifier_; }

  // The signal, upper-cased, is "SIGKILL".
  bool isAppKill() const;

 private:
  std::optional<std::string> incidentIdentifier_, reporterKey_, signal_, exceptionName_, exceptionReason_;
  std::optional<platform::Date> appStartTime_, appErrorTime_;
  std::shared_ptr<BCDevice> device_;
  std::uint64_t appProcessIdentifier_;
};
using BCErrorReportPtr = std::shared_ptr<BCErrorReport>;
