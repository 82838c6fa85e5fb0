/*
 * Builds attachment logs and describes their five fields for the shared record helpers. Every
 * constructor delegates to the default one, which sets the log type and draws a random version-4
 * UUID as attachmentId. The text constructor turns the text into bytes and delegates to the byte
 * constructor, which both factories reach through make_shared. errorId is never set in this file,
 * so a new attachment fails isValid until it is assigned.
 */
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"
#include "platform/crypto/uuid.h"

BCErrorAttachmentLog::BCErrorAttachmentLog() {
  setType(kType);
  // Without secure random bytes the attachment has no id and is invalid, never a guessable one.
  if (auto id = platform::uuidV4String()) attachmentId = *id;
}

BCErrorAttachmentLog::BCErrorAttachmentLog(std::optional<std::string> name, std::optional<platform::Bytes> bytes,
                                           std::optional<std::string> type)
    : BCErrorAttachmentLog() {
  // These assignments run after the delegated default constructor, so the type and id it set are
  // kept.
  data = std::move(bytes);
  contentType = std::move(type);
  filename = std::move(name);
}

// An absent text gives absent data, which leaves the attachment invalid. An empty text gives zero
// bytes, which pass. The content type is "text/plain" in both cases.
BCErrorAttachmentLog::BCErrorAttachmentLog(std::optional<std::string> name, const std::optional<std::string>& text)
    : BCErrorAttachmentLog(
          std::move(name),
          text ? std::optional<platform::Bytes>(platform::Bytes(text->begin(), text->end())) : std::nullopt,
          std::string("text/plain")) {}

std::shared_ptr<BCErrorAttachmentLog> BCErrorAttachmentLog::attachmentWithText(const std::optional<std::string>& text,
                                                                               std::optional<std::string> filename) {
  // The factory's order (text, file name) is swapped here to the constructor's order (file name,
  // text).
  return std::make_shared<BCErrorAttachmentLog>(std::move(filename), text);
}

std::shared_ptr<BCErrorAttachmentLog> BCErrorAttachmentLog::attachmentWithBinary(
    std::optional<platform::Bytes> data, std::optional<std::string> filename, std::optional<std::string> contentType) {
  // The content type is passed as given. If it is absent, the attachment fails isValid, because
  // contentType is required.
  return std::make_shared<BCErrorAttachmentLog>(std::move(filename), std::move(data), std::move(contentType));
}

BCFields<BCErrorAttachmentLog> BCErrorAttachmentLog::fields() {
  // The file name is the only optional entry, stored under the key "fileName".
  static constexpr BCField<BCErrorAttachmentLog> kFields[] = {
      BCFieldOf<&BCErrorAttachmentLog::attachmentId>("id", BCRequired),
      BCFieldOf<&BCErrorAttachmentLog::errorId>("errorId", BCRequired),
      BCFieldOf<&BCErrorAttachmentLog::contentType>("contentType", BCRequired),
      BCFieldOf<&BCErrorAttachmentLog::filename>("fileName"),
      // Base64 text in the JSON; zero bytes count as present.
      BCFieldOf<&BCErrorAttachmentLog::data>("data", BCRequired),
  };
  return kFields;
}

BCJSONObject BCErrorAttachmentLog::serializeToDictionary() const {
  // The base's keys come first, then this class's five.
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCErrorAttachmentLog::isValid() const {
  return BCAbstractLog::isValid() && BCRequiredFieldsPresent(fields(), *this);
}

bool BCErrorAttachmentLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCErrorAttachmentLog*>(&other);
  // The cast rejects other log classes before any field is compared.
  return log != nullptr && BCAbstractLog::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCErrorAttachmentLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCErrorAttachmentLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  BCDecodeFields(fields(), *this, in);
}
