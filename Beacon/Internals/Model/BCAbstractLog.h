#pragma once
// BCAbstractLog: the base of every telemetry log. A log lives three lives: built in memory by a
// service, archived into the log store and read back, and written as JSON for upload; the
// archive keys and the JSON keys are the same words ("type", "timestamp", "sid",
// "distributionGroupId", "userId", "device"). The tag and the transmission target tokens live in
// memory only; the local id (see localId) in the archive only.
//
// Reading a stored log back:
//   BCModelClasses::registerAll();  // once, before the first read
//   auto log = platform::KeyedUnarchiver::unarchive<BCAbstractLog>(bytes);

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Beacon/Internals/Model/BCLog.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "platform/data/result.h"

class BCAbstractLog : public BCLog, public BCLogConversion {
 public:
  BCAbstractLog() = default;
  BCAbstractLog(const BCAbstractLog&) = delete;
  BCAbstractLog& operator=(const BCAbstractLog&) = delete;

  // ---- BCLog ----
  void addTransmissionTargetToken(const std::string& token) override;
  std::set<std::string> transmissionTargetTokens() const override;
  // Replaces the tokens as a whole (the conversion sets the one token of a new log this way).
  void setTransmissionTargetTokens(std::set<std::string> tokens);

  std::optional<std::string> type() const override { return type_; }
  void setType(std::optional<std::string> type) override { type_ = std::move(type); }
  std::optional<platform::Date> timestamp() const override { return timestamp_; }
  void setTimestamp(std::optional<platform::Date> timestamp) override { timestamp_ = timestamp; }
  std::optional<std::string> sid() const override { return sid_; }
  void setSid(std::optional<std::string> sid) override { sid_ = std::move(sid); }
  std::optional<std::string> distributionGroupId() const override { return distributionGroupId_; }
  void setDistributionGroupId(std::optional<std::string> id) override { distributionGroupId_ = std::move(id); }
  std::optional<std::string> userId() const override { return userId_; }
  void setUserId(std::optional<std::string> userId) override { userId_ = std::move(userId); }
  std::shared_ptr<BCDevice> device() const override { return device_; }
  void setDevice(std::shared_ptr<BCDevice> device) override { device_ = std::move(device); }
  std::shared_ptr<void> tag() const override { return tag_; }
  void setTag(std::shared_ptr<void> tag) override { tag_ = std::move(tag); }

  // Whether the log's type gives each log an id of its own (its JSON's "id").
  virtual bool hasOwnId() const { return false; }
  // An id for a log whose type gives none (a page, a session start, ...), set when the crash-time
  // buffer keeps the log, before the store sees it: archived with the log, never sent. The store's
  // copy and the buffer's copy of one log share it; two logs that read the same do not.
  const std::optional<std::string>& localId() const { return localId_; }
  void setLocalId(std::optional<std::string> id) { localId_ = std::move(id); }

  // Valid when type, timestamp and a valid device are set.
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;

  // ---- JSON ----
  BCJSONObject serializeToDictionary() const override;
  // The log's JSON as UTF-8 text (indented when asked); slashes are never escaped. None when the
  // JSON cannot be written (a field holds text that is not UTF-8).
  std::optional<std::string> serializeLogWithPrettyPrinting(bool prettyPrint) const;

  // ---- Archive ----
  std::string className() const override { return "BCAbstractLog"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCAbstractLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

  // ---- Common-schema conversion ----
  std::optional<std::vector<std::shared_ptr<BCCommonSchemaLog>>> toCommonSchemaLogsWithFlags(
      std::uint64_t flags) const override;
  // One common-schema log for the token (event logs extend it with their name and data).
  virtual std::shared_ptr<BCCommonSchemaLog> toCommonSchemaLogForTargetToken(const std::string& token,
                                                                             std::uint64_t flags) const;

 private:
  std::optional<std::string> type_;
  std::optional<platform::Date> timestamp_;
  std::optional<std::string> sid_;
  std::optional<std::string> distributionGroupId_;
  std::optional<std::string> userId_;
  std::shared_ptr<BCDevice> device_;
  std::shared_ptr<void> tag_;
  std::optional<std::string> localId_;

  mutable std::mutex tokensMutex_;
  // Replaced as a whole, never changed in place.
  std::shared_ptr<const std::set<std::string>> transmissionTargetTokens_;
};

// Writes a JSON value as text the way every telemetry body is written: UTF-8, slashes never
// escaped, compact or indented; an error when a string in it is not UTF-8.
platform::Result<std::string> BCWriteJSONText(const BCJSONObject& json, bool prettyPrint);
