#include "Beacon/Internals/Model/BCAbstractLog.h"

#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/data/json.h"

namespace {

constexpr const char* kTimestamp = "timestamp";
constexpr const char* kSid = "sid";
constexpr const char* kDistributionGroupId = "distributionGroupId";
constexpr const char* kUserId = "userId";
constexpr const char* kDevice = "device";

bool sameDevice(const std::shared_ptr<BCDevice>& a, const std::shared_ptr<BCDevice>& b) {
  if (!a || !b) return !a && !b;
  return a->isEqual(*b);
}

}  // namespace

platform::Result<std::string> BCWriteJSONText(const BCJSONObject& json, bool prettyPrint) {
  platform::JsonWriteOptions options;
  options.indent = prettyPrint ? 2 : -1;
  options.invalidUtf8 = platform::Utf8Policy::Fail;
  return platform::writeJson(json, options);
}

void BCAbstractLog::addTransmissionTargetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(tokensMutex_);
  if (transmissionTargetTokens_ && transmissionTargetTokens_->count(token) != 0) return;
  auto tokens = transmissionTargetTokens_ ? std::make_shared<std::set<std::string>>(*transmissionTargetTokens_)
                                          : std::make_shared<std::set<std::string>>();
  tokens->insert(token);
  transmissionTargetTokens_ = std::move(tokens);
}

std::set<std::string> BCAbstractLog::transmissionTargetTokens() const {
  std::shared_ptr<const std::set<std::string>> tokens;
  {
    std::lock_guard<std::mutex> lock(tokensMutex_);
    tokens = transmissionTargetTokens_;
  }
  return tokens ? *tokens : std::set<std::string>();
}

void BCAbstractLog::setTransmissionTargetTokens(std::set<std::string> tokens) {
  auto replacement = std::make_shared<const std::set<std::string>>(std::move(tokens));
  std::lock_guard<std::mutex> lock(tokensMutex_);
  transmissionTargetTokens_ = std::move(replacement);
}

bool BCAbstractLog::isValid() const {
  return type_.has_value() && timestamp_.has_value() && device_ && device_->isValid();
}

bool BCAbstractLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCAbstractLog*>(&other);
  if (log == nullptr) return false;
  return tag_ == log->tag_ && type_ == log->type_ && timestamp_ == log->timestamp_ &&
         sid_ == log->sid_ && distributionGroupId_ == log->distributionGroupId_ &&
         userId_ == log->userId_ && sameDevice(device_, log->device_);
}

BCJSONObject BCAbstractLog::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  if (type_) json[kBCJSONKeyType] = *type_;
  if (timestamp_) json[kTimestamp] = BCUtility::dateToISO8601(*timestamp_);
  if (sid_) json[kSid] = *sid_;
  if (distributionGroupId_) json[kDistributionGroupId] = *distributionGroupId_;
  if (userId_) json[kUserId] = *userId_;
  if (device_) {
    auto device = device_->serializeToDictionary();
    if (!device.is_null()) json[kDevice] = std::move(device);
  }
  return json;
}

std::optional<std::string> BCAbstractLog::serializeLogWithPrettyPrinting(bool prettyPrint) const {
  return BCWriteJSONText(serializeToDictionary(), prettyPrint).asOptional();
}

void BCAbstractLog::encode(platform::KeyedArchiver& out) const {
  out.encode(kBCJSONKeyType, type_);
  out.encode(kTimestamp, timestamp_);
  out.encode(kSid, sid_);
  out.encode(kDistributionGroupId, distributionGroupId_);
  out.encode(kUserId, userId_);
  out.encode(kDevice, device_);
}

void BCAbstractLog::decode(platform::KeyedUnarchiver& in) {
  type_ = in.decodeString(kBCJSONKeyType);
  timestamp_ = in.decodeDate(kTimestamp);
  sid_ = in.decodeString(kSid);
  distributionGroupId_ = in.decodeString(kDistributionGroupId);
  userId_ = in.decodeString(kUserId);
  device_ = in.decodeObject<BCDevice>(kDevice);
}

std::optional<std::vector<std::shared_ptr<BCCommonSchemaLog>>>
BCAbstractLog::toCommonSchemaLogsWithFlags(std::uint64_t flags) const {
  std::vector<std::shared_ptr<BCCommonSchemaLog>> logs;
  for (const auto& token : transmissionTargetTokens())
    if (auto log = toCommonSchemaLogForTargetToken(token, flags)) logs.push_back(std::move(log));
  if (logs.empty()) return std::nullopt;
  return logs;
}
