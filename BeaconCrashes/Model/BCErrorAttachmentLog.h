#pragma once
// One file-like attachment of an error log (log type "errorAttachment"): text or bytes, a content
// type and an optional file name. The crash service sets its error id just before sending it.

#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCRecordFields.h"

class BCErrorAttachmentLog : public BCAbstractLog {
 public:
  static constexpr const char* kType = "errorAttachment";
  // A new attachment with a fresh random id.
  BCErrorAttachmentLog();
  BCErrorAttachmentLog(std::optional<std::string> filename, std::optional<platform::Bytes> data,
                       std::optional<std::string> contentType);
  // The text's UTF-8 bytes, content type "text/plain".
  BCErrorAttachmentLog(std::optional<std::string> filename, const std::optional<std::string>& text);

  // The application's factories: content first, file name second.
  static std::shared_ptr<BCErrorAttachmentLog> attachmentWithText(const std::optional<std::string>& text,
                                                                  std::optional<std::string> filename);
  static std::shared_ptr<BCErrorAttachmentLog> attachmentWithBinary(std::optional<platform::Bytes> data,
                                                                    std::optional<std::string> filename,
                                                                    std::optional<std::string> contentType);

  std::optional<std::string> attachmentId, errorId, contentType, filename;
  std::optional<platform::Bytes> data;

  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override;
  bool isEqual(const BCLog& other) const override;
  std::string className() const override { return "BCErrorAttachmentLog"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCErrorAttachmentLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
using BCErrorAttachmentLogPtr = std::shared_ptr<BCErrorAttachmentLog>;
