#pragma once
// Timestamped history records: which session, user id or device was current from when on. The
// contexts keep arrays of them in the user defaults, keyed-archived.

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCRecordFields.h"
#include "platform/data/archive.h"

class BCDevice;

class BCHistoryInfo : public platform::Archivable {
 public:
  BCHistoryInfo() = default;
  explicit BCHistoryInfo(std::optional<platform::Date> timestamp) : timestamp_(timestamp) {}

  const std::optional<platform::Date>& timestamp() const { return timestamp_; }
  void setTimestamp(std::optional<platform::Date> timestamp) { timestamp_ = timestamp; }

  std::string className() const override { return "BCHistoryInfo"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCHistoryInfo> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::optional<platform::Date> timestamp_;
};

class BCSessionHistoryInfo : public BCHistoryInfo {
 public:
  BCSessionHistoryInfo() = default;
  BCSessionHistoryInfo(std::optional<platform::Date> timestamp, std::optional<std::string> sessionId)
      : BCHistoryInfo(timestamp), sessionId_(std::move(sessionId)) {}

  const std::optional<std::string>& sessionId() const { return sessionId_; }
  void setSessionId(std::optional<std::string> sessionId) { sessionId_ = std::move(sessionId); }

  std::string className() const override { return "BCSessionHistoryInfo"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCSessionHistoryInfo> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::optional<std::string> sessionId_;
};

class BCUserIdHistoryInfo : public BCHistoryInfo {
 public:
  BCUserIdHistoryInfo() = default;
  BCUserIdHistoryInfo(std::optional<platform::Date> timestamp, std::optional<std::string> userId)
      : BCHistoryInfo(timestamp), userId_(std::move(userId)) {}

  const std::optional<std::string>& userId() const { return userId_; }
  void setUserId(std::optional<std::string> userId) { userId_ = std::move(userId); }

  std::string className() const override { return "BCUserIdHistoryInfo"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCUserIdHistoryInfo> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::optional<std::string> userId_;
};

class BCDeviceHistoryInfo : public BCHistoryInfo {
 public:
  BCDeviceHistoryInfo() = default;
  BCDeviceHistoryInfo(std::optional<platform::Date> timestamp, std::shared_ptr<BCDevice> device)
      : BCHistoryInfo(timestamp), device_(std::move(device)) {}

  const std::shared_ptr<BCDevice>& device() const { return device_; }
  void setDevice(std::shared_ptr<BCDevice> device) { device_ = std::move(device); }

  std::string className() const override { return "BCDeviceHistoryInfo"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCDeviceHistoryInfo> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  std::shared_ptr<BCDevice> device_;
};
