// The error-log records: what their JSON leaves out, their validity rules, and archives that come
// back as the same classes with the same fields.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Beacon/Internals/Model/BCDevice.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "BeaconCrashes/Model/BCWrapperException.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"

namespace {

using nlohmann::json;

template <typename T>
std::shared_ptr<T> roundTrip(const T& record) {
  BCCrashesModelClasses::registerAll();
  auto bytes = platform::KeyedArchiver::archive(record);
  EXPECT_TRUE(bytes);
  auto back = platform::KeyedUnarchiver::unarchive<T>(*bytes);
  EXPECT_TRUE(back) << back.error().description;
  return back ? *back : nullptr;
}

BCAppleErrorLogPtr formattedLog() {
  CrashReportFixture fixture;
  // Gives the report an exception of type "E", reason "r" and one frame, for the formatter to turn
  // into a crash log.
  fixture.set_exception("E", "r", {0x400100});
  auto report = BCPMCrashReport::initWithData(fixture.bytes(), nullptr);
  return BCErrorLogFormatter::errorLogFromCrashReport(*report);
}

TEST(CrashesRecords, ACrashLogComesBackFromItsArchiveWithEveryNestedRecord) {
  auto log = formattedLog();
  ASSERT_TRUE(log->isValid());
  // A wrapper exception with one default inner exception, so nested records go through the archive
  // too.
  log->exception = std::make_shared<BCException>();
  log->exception->type = "Wrapped";
  log->exception->innerExceptions = std::vector<BCExceptionPtr>{std::make_shared<BCException>()};
  auto back = roundTrip<BCAbstractLog>(*log);
  ASSERT_TRUE(std::dynamic_pointer_cast<BCAppleErrorLog>(back));
  // Equality is checked both ways, so neither side's comparison hides a missing field.
  EXPECT_TRUE(back->isEqual(*log));
  EXPECT_TRUE(log->isEqual(*back));
  EXPECT_EQ(back->type(), "appleError");
}

TEST(CrashesRecords, ValidityAsksForPresenceOnly) {
  auto log = formattedLog();
  // Validity checks presence only, so an empty string still counts.
  log->processName = "";
  EXPECT_TRUE(log->isValid()) << "an empty name is present";
  // An absent value fails validity.
  log->osExceptionAddress.reset();
  EXPECT_FALSE(log->isValid());

  BCThread thread;
  thread.threadId = 3;
  // A thread with an id but no frames is invalid, although it still writes frames as an empty
  // array.
  EXPECT_FALSE(thread.isValid());
  EXPECT_EQ(thread.serializeToDictionary()["frames"], BCJSONObject::array());
  // One default frame is enough: the frame's own fields are not checked.
  thread.frames->push_back(std::make_shared<BCStackFrame>());
  EXPECT_TRUE(thread.isValid());

  BCException exception;
  exception.type = "T";
  // An empty frames list fails validity for an exception too.
  exception.frames = std::vector<BCStackFramePtr>{};
  EXPECT_FALSE(exception.isValid());
  // Every frame field is optional, so a default frame writes an empty object.
  EXPECT_EQ(BCStackFrame().serializeToDictionary(), BCJSONObject::object());

  BCBinary binary;
  // The chained assignment sets four fields; path stays absent, so the binary is invalid.
  binary.binaryId = binary.startAddress = binary.endAddress = binary.name = "x";
  EXPECT_FALSE(binary.isValid());
  binary.path = "/x";
  EXPECT_TRUE(binary.isValid());
}

TEST(CrashesRecords, AbsentFieldsAreLeftOutAndFatalIsAlwaysWritten) {
  BCAppleErrorLog log;
  const auto json = log.serializeToDictionary();
  // fatal is written even with its default false.
  EXPECT_EQ(json["fatal"], false);
  for (const char* key : {"appLaunchTimestamp", "threads", "binaries", "registers", "exception", "id"})
    EXPECT_FALSE(json.contains(key)) << key;
  // An empty list is present, so it is written as an empty array and not left out.
  log.threads = std::vector<BCThreadPtr>{};
  EXPECT_EQ(log.serializeToDictionary()["threads"], BCJSONObject::array());
}

TEST(CrashesRecords, AttachmentsCarryTheirBytesAsBase64AndAFreshId) {
  auto text = BCErrorAttachmentLog::attachmentWithText("abc", "a.txt");
  EXPECT_EQ(text->data, (platform::Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(text->contentType, "text/plain");
  const auto json = text->serializeToDictionary();
  EXPECT_EQ(json["data"], "YWJj");
  EXPECT_EQ(json["fileName"], "a.txt");
  EXPECT_EQ(json["type"], "errorAttachment");
  auto other = BCErrorAttachmentLog::attachmentWithText("abc", "a.txt");
  // Each attachment made gets its own id, so equal contents still compare unequal.
  EXPECT_NE(text->attachmentId, other->attachmentId);
  EXPECT_FALSE(text->isEqual(*other));
  // No text leaves data absent, not empty.
  EXPECT_FALSE(BCErrorAttachmentLog::attachmentWithText(std::nullopt, "n")->data);
  EXPECT_FALSE(BCErrorAttachmentLog::attachmentWithBinary(platform::Bytes{1}, "b", std::nullopt)->contentType);

  auto back = roundTrip<BCAbstractLog>(*text);
  auto attachment = std::dynamic_pointer_cast<BCErrorAttachmentLog>(back);
  ASSERT_TRUE(attachment);
  EXPECT_EQ(attachment->attachmentId, text->attachmentId);
  EXPECT_EQ(attachment->data, text->data);
}

TEST(CrashesRecords, HandledErrorsAndWrapperExceptionsRoundTrip) {
  BCHandledErrorLog handled;
  handled.errorId = "E1";
  handled.exception = std::make_shared<BCException>();
  handled.setProperties(BCLogWithProperties::Properties{});
  // An empty properties map is left out of the JSON.
  EXPECT_FALSE(handled.serializeToDictionary().contains("properties"));
  auto back = roundTrip<BCAbstractLog>(handled);
  ASSERT_TRUE(std::dynamic_pointer_cast<BCHandledErrorLog>(back));
  EXPECT_TRUE(back->isEqual(handled));

  BCWrapperException wrapper;
  wrapper.processId = 200;
  wrapper.exceptionData = platform::Bytes{9, 8};
  wrapper.modelException = std::make_shared<BCException>();
  wrapper.modelException->type = "Managed";
  // T is deduced as BCWrapperException, so the result keeps that class.
  auto wrapperBack = roundTrip(wrapper);
  ASSERT_TRUE(wrapperBack);
  EXPECT_EQ(wrapperBack->processId, 200);
  EXPECT_EQ(wrapperBack->exceptionData, wrapper.exceptionData);
  EXPECT_EQ(wrapperBack->modelException->type, "Managed");
}

TEST(CrashesRecords, AnArchiveWithoutFatalReadsAsNotFatal) {
  // An archive holding only the base entries, read as an error log.
  BCLogWithProperties base;
  auto baseBytes = *platform::KeyedArchiver::archive(base);
  platform::ArchiveRegistry registry;
  // Maps the archived class name to BCAbstractErrorLog, so the base-only archive is read as an
  // error log.
  registry.registerClass<BCAbstractErrorLog>("BCLogWithProperties");
  auto back = platform::KeyedUnarchiver::unarchive<BCAbstractErrorLog>(baseBytes, &registry);
  ASSERT_TRUE(back);
  // The archive has no fatal entry, so it is read as false.
  EXPECT_FALSE((*back)->fatal);
}

}  // namespace
