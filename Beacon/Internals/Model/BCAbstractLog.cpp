/*
 * Implements the base log's validity, equality, JSON writing, archiving and transmission-token
 * set. Each per-field step runs through the one table from fields(), so JSON, archive, validity
 * and equality always cover the same fields. The token set is copy-on-write behind a mutex:
 * readers take the pointer under the lock and copy the set outside it.
 */
#include "Beacon/Internals/Model/BCAbstractLog.h"

#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

platform::Result<std::string> BCWriteJSONText(const BCJSONObject& json, bool prettyPrint) {
  platform::JsonWriteOptions options;
  // An indent of 2 is used when pretty-printing and -1 gives compact text; text that is not UTF-8
  // makes the write fail.
  options.indent = prettyPrint ? 2 : -1;
  options.invalidUtf8 = platform::Utf8Policy::Fail;
  return platform::writeJson(json, options);
}

void BCAbstractLog::addTransmissionTargetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(tokensMutex_);
  // A token already present returns early, without copying the set.
  if (transmissionTargetTokens_ && transmissionTargetTokens_->count(token) != 0) return;
  // The set is copied, extended and swapped in, so a snapshot that another reader holds never
  // changes under it.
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
  // When no token has ever been set, the result is an empty set.
  return tokens ? *tokens : std::set<std::string>();
}

void BCAbstractLog::setTransmissionTargetTokens(std::set<std::string> tokens) {
  // The set is built before the lock is taken, so the lock covers only the pointer swap.
  auto replacement = std::make_shared<const std::set<std::string>>(std::move(tokens));
  std::lock_guard<std::mutex> lock(tokensMutex_);
  transmissionTargetTokens_ = std::move(replacement);
}

BCFields<BCAbstractLog> BCAbstractLog::fields() {
  // The tag and the transmission target tokens live in memory only and are not listed.
  static constexpr BCField<BCAbstractLog> kFields[] = {
      BCFieldOf<&BCAbstractLog::type_>(kBCJSONKeyType, BCRequired),
      BCFieldOf<&BCAbstractLog::timestamp_>("timestamp", BCRequired),
      BCFieldOf<&BCAbstractLog::sid_>("sid"),
      BCFieldOf<&BCAbstractLog::distributionGroupId_>("distributionGroupId"),
      BCFieldOf<&BCAbstractLog::userId_>("userId"),
      BCFieldOf<&BCAbstractLog::device_>("device", BCRequired),
  };
  return kFields;
}

// device_->isValid() runs only after the required-field check passes, because && short-circuits.
bool BCAbstractLog::isValid() const { return BCRequiredFieldsPresent(fields(), *this) && device_->isValid(); }

bool BCAbstractLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCAbstractLog*>(&other);
  // The tag is compared by pointer identity, and a BCLog that is not a BCAbstractLog never
  // compares equal.
  return log != nullptr && tag_ == log->tag_ && BCFieldsEqual(fields(), *this, *log);
}

BCJSONObject BCAbstractLog::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

std::optional<std::string> BCAbstractLog::serializeLogWithPrettyPrinting(bool prettyPrint) const {
  return BCWriteJSONText(serializeToDictionary(), prettyPrint).asOptional();
}

namespace {
constexpr const char* kLocalIdKey = "localId";
}  // namespace

void BCAbstractLog::encode(platform::KeyedArchiver& out) const {
  BCEncodeFields(fields(), *this, out);
  // The local id is written outside the field table under its own key, so it reaches the archive
  // but never the JSON.
  out.encode(kLocalIdKey, localId_);
}

void BCAbstractLog::decode(platform::KeyedUnarchiver& in) {
  BCDecodeFields(fields(), *this, in);
  localId_ = in.decodeString(kLocalIdKey);
}

std::optional<std::vector<std::shared_ptr<BCCommonSchemaLog>>> BCAbstractLog::toCommonSchemaLogsWithFlags(
    std::uint64_t flags) const {
  std::vector<std::shared_ptr<BCCommonSchemaLog>> logs;
  // One common-schema log is made per token, and a token whose conversion returns null is skipped;
  // the result is none when no log comes out, as with no tokens at all.
  for (const auto& token : transmissionTargetTokens())
    if (auto log = toCommonSchemaLogForTargetToken(token, flags)) logs.push_back(std::move(log));
  if (logs.empty()) return std::nullopt;
  return logs;
}
