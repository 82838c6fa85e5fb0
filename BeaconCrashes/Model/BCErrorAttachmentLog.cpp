#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"

#include "platform/crypto/base64.h"
#include "platform/crypto/uuid.h"
#include "platform/data/json.h"

BCErrorAttachmentLog::BCErrorAttachmentLog() {
  setType(kType);
  // Without secure random bytes the attachment has no id and is invalid, never a guessable one.
  if (auto id = platform::uuidV4String()) attachmentId = *id;
}

BCErrorAttachmentLog::BCErrorAttachmentLog(std::optional<std::string> name, std::optional<platform::Bytes> bytes,
                                           std::optional<std::string> type)
    : BCErrorAttachmentLog() {
  data = std::move(bytes);
  contentType = std::move(type);
  filename = std::move(name);
}

BCErrorAttachmentLog::BCErrorAttachmentLog(std::optional<std::string> name, const std::optional<std::string>& text)
    : BCErrorAttachmentLog(std::move(name),
                           text ? std::optional<platform::Bytes>(platform::Bytes(text->begin(), text->end()))
                                : std::nullopt,
                           std::string("text/plain")) {}

std::shared_ptr<BCErrorAttachmentLog> BCErrorAttachmentLog::attachmentWithText(
    const std::optional<std::string>& text, std::optional<std::string> filename) {
  return std::make_shared<BCErrorAttachmentLog>(std::move(filename), text);
}

std::shared_ptr<BCErrorAttachmentLog> BCErrorAttachmentLog::attachmentWithBinary(
    std::optional<platform::Bytes> data, std::optional<std::string> filename, std::optional<std::string> contentType) {
  return std::make_shared<BCErrorAttachmentLog>(std::move(filename), std::move(data), std::move(contentType));
}

BCJSONObject BCErrorAttachmentLog::serializeToDictionary() const {
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  if (attachmentId) json["id"] = *attachmentId;
  if (errorId) json["errorId"] = *errorId;
  if (contentType) json["contentType"] = *contentType;
  if (filename) json["fileName"] = *filename;
  if (data) json["data"] = platform::base64Encode(std::span<const std::uint8_t>(*data));
  return json;
}

bool BCErrorAttachmentLog::isValid() const {
  return BCAbstractLog::isValid() && errorId && attachmentId && data && contentType;
}

bool BCErrorAttachmentLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCErrorAttachmentLog*>(&other);
  return log != nullptr && BCAbstractLog::isEqual(other) && attachmentId == log->attachmentId &&
         errorId == log->errorId && contentType == log->contentType && filename == log->filename &&
         data == log->data;
}

void BCErrorAttachmentLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  out.encode("id", attachmentId);
  out.encode("errorId", errorId);
  out.encode("contentType", contentType);
  out.encode("fileName", filename);
  out.encode("data", data);
}

void BCErrorAttachmentLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  attachmentId = in.decodeString("id");
  errorId = in.decodeString("errorId");
  contentType = in.decodeString("contentType");
  filename = in.decodeString("fileName");
  data = in.decodeBytes("data");
}
