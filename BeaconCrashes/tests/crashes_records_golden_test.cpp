// The error-log records' forms are pinned: a crash log with every field of every class set writes
// the JSON document of tests/fixtures/apple_error_log.json (written by hand from the records'
// field tables), and each record archives to the bytes of its file in tests/fixtures/ and reads
// back from them with the same JSON.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "Beacon/testing/records_golden.h"
#include "Beacon/testing/records_samples.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "BeaconCrashes/Model/BCWrapperException.h"
#include "platform/data/json.h"

namespace {

// KESTRIX_SOURCE_DIR is a build definition, so the fixtures are read from the source tree and not
// the build directory.
const std::filesystem::path kFixtures = std::filesystem::path(KESTRIX_SOURCE_DIR) / "BeaconCrashes/tests/fixtures";

BCStackFramePtr fullFrame() {
  auto frame = std::make_shared<BCStackFrame>();
  frame->address = "0x401010";
  frame->code = "main + 16";
  frame->frameClassName = "Switcher";
  frame->methodName = "run";
  frame->lineNumber = 42;
  frame->fileName = "switcher.cpp";
  return frame;
}

BCStackFramePtr addressFrame(const char* address) {
  auto frame = std::make_shared<BCStackFrame>();
  frame->address = address;
  return frame;
}

BCExceptionPtr fullException() {
  auto inner = std::make_shared<BCException>();
  inner->type = "std::out_of_range";
  inner->frames = std::vector<BCStackFramePtr>{addressFrame("0x402000")};
  auto exception = std::make_shared<BCException>();
  exception->type = "std::runtime_error";
  exception->message = "no window";
  exception->stackTrace = "at run()";
  exception->wrapperSdkName = "wrapper/sdk";
  exception->frames = std::vector<BCStackFramePtr>{fullFrame()};
  exception->innerExceptions = std::vector<BCExceptionPtr>{inner};
  return exception;
}

BCThreadPtr fullThread() {
  auto thread = std::make_shared<BCThread>();
  // Zero is a set value here and is expected to be written.
  thread->threadId = 0;
  thread->name = "main";
  // frames already holds an empty list in a new thread, so a frame is pushed, not assigned.
  thread->frames->push_back(fullFrame());
  thread->exception = fullException();
  return thread;
}

BCBinaryPtr fullBinary() {
  auto binary = std::make_shared<BCBinary>();
  // Every string in these factories is fixed, so the archives and JSON come out the same on every
  // run.
  binary->binaryId = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
  binary->startAddress = "0x400000";
  binary->endAddress = "0x4fffff";
  binary->name = "kestrix";
  binary->path = "/home/USER/.local/bin/kestrix";
  binary->architecture = "x86_64";
  binary->primaryArchitectureId = 16777223;
  binary->architectureVariantId = 3;
  return binary;
}

std::shared_ptr<BCAppleErrorLog> fullAppleErrorLog() {
  auto log = std::make_shared<BCAppleErrorLog>();
  log->setTimestamp(records_test::sampleTime());
  log->setSid("6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F");
  log->setDistributionGroupId("group/1");
  log->setUserId("alice/bob");
  log->setDevice(records_test::requiredDevice());
  log->setProperties(BCLogWithProperties::Properties{{"build", "nightly"}});
  log->errorId = "6A7B8C9D-0E1F-4A2B-8C3D-4E5F60718293";
  log->processId = 4242;
  log->processName = "kestrix";
  log->parentProcessId = 1;
  log->parentProcessName = "systemd";
  log->errorThreadId = 0;
  log->errorThreadName = "main";
  log->fatal = true;
  // One minute before the log's own timestamp, so the two time fields differ.
  log->appLaunchTimestamp = records_test::sampleTime() - std::chrono::minutes(1);
  log->architecture = "x86_64";
  log->primaryArchitectureId = 16777223;
  log->architectureVariantId = 3;
  log->applicationPath = "/home/USER/.local/bin/kestrix";
  log->osExceptionType = "SIGSEGV";
  log->osExceptionCode = "SEGV_MAPERR";
  log->osExceptionAddress = "0x0";
  log->exceptionType = "std::runtime_error";
  log->exceptionReason = "no window";
  log->selectorRegisterValue = "release";
  // A second thread with only an id and a bare address frame covers records with most fields
  // absent.
  auto second = std::make_shared<BCThread>();
  second->threadId = 1;
  second->frames->push_back(addressFrame("0x7f0000001000"));
  log->threads = std::vector<BCThreadPtr>{fullThread(), second};
  log->binaries = std::vector<BCBinaryPtr>{fullBinary()};
  log->registers = std::map<std::string, std::string>{{"rip", "0x401010"}, {"rsp", "0x7ffd0000"}};
  log->exception = fullException();
  return log;
}

std::shared_ptr<BCHandledErrorLog> fullHandledErrorLog() {
  auto log = std::make_shared<BCHandledErrorLog>();
  log->setTimestamp(records_test::sampleTime());
  log->setDevice(records_test::requiredDevice());
  log->setProperties(BCLogWithProperties::Properties{{"screen", "preferences"}});
  log->errorId = "1F2E3D4C-5B6A-4798-8A9B-0C1D2E3F4A5B";
  log->exception = fullException();
  return log;
}

std::shared_ptr<BCErrorAttachmentLog> fullAttachment() {
  auto log = BCErrorAttachmentLog::attachmentWithText("window list", "windows.txt");
  log->attachmentId = "C0FFEE00-1234-4567-89AB-CDEF01234567";
  // The same errorId as fullAppleErrorLog, binding the attachment to that crash log.
  log->errorId = "6A7B8C9D-0E1F-4A2B-8C3D-4E5F60718293";
  log->setTimestamp(records_test::sampleTime());
  log->setDevice(records_test::requiredDevice());
  return log;
}

std::shared_ptr<BCWrapperException> fullWrapperException() {
  auto wrapper = std::make_shared<BCWrapperException>();
  wrapper->modelException = fullException();
  // Bytes that include 0x00 and 0xFF check that the wrapper keeps binary data as given.
  wrapper->exceptionData = platform::Bytes{0x00, 0x9F, 0xFF, 0x10};
  wrapper->processId = 4242;
  return wrapper;
}

std::string readText(const std::filesystem::path& path) {
  // Read in binary mode and whole, so the file's bytes reach the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CrashesRecordsGolden : public ::testing::Test {
 protected:
  // Registers the crash record classes so that the archives can be read back as them.
  void SetUp() override { BCCrashesModelClasses::registerAll(); }
};

TEST_F(CrashesRecordsGolden, TheFullCrashLogWritesItsDocument) {
  // Member order carries no meaning for these records, so the documents compare as objects.
  const auto expected = nlohmann::json::parse(readText(kFixtures / "apple_error_log.json"));
  // The false argument asks for compact output; the parsed objects compare the same either way.
  const auto produced = nlohmann::json::parse(*fullAppleErrorLog()->serializeLogWithPrettyPrinting(false));
  EXPECT_EQ(produced, expected) << produced.dump(2);
}

TEST_F(CrashesRecordsGolden, TheHandledErrorAndAttachmentWriteTheirDocuments) {
  const auto expected = nlohmann::json::parse(readText(kFixtures / "handled_error_and_attachment.json"));
  // The fixture holds one array, the handled error first, then the attachment.
  const auto produced = nlohmann::json::array({
      nlohmann::json::parse(*fullHandledErrorLog()->serializeLogWithPrettyPrinting(false)),
      nlohmann::json::parse(*fullAttachment()->serializeLogWithPrettyPrinting(false)),
  });
  EXPECT_EQ(produced, expected) << produced.dump(2);
}

TEST_F(CrashesRecordsGolden, EveryRecordArchivesToItsPinnedBytesAndReadsBack) {
  // Each fixture file name paired with a factory; the derived pointers convert to
  // BCSerializableObject.
  const std::pair<const char*, std::function<std::shared_ptr<BCSerializableObject>()>> pinned[] = {
      {"stack_frame_v1.kxar", fullFrame},
      {"exception_v1.kxar", fullException},
      {"thread_v1.kxar", fullThread},
      {"thread_without_frames_v1.kxar",
       [] {
         auto thread = std::make_shared<BCThread>();
         // frames absent, not empty: a separate pinned file covers this case.
         thread->frames.reset();
         return thread;
       }},
      {"binary_v1.kxar", fullBinary},
      {"apple_error_log_v1.kxar", fullAppleErrorLog},
      {"apple_error_log_empty_v1.kxar", [] { return std::make_shared<BCAppleErrorLog>(); }},
      {"handled_error_log_v1.kxar", fullHandledErrorLog},
      {"error_attachment_log_v1.kxar", fullAttachment},
      {"wrapper_exception_v1.kxar", fullWrapperException},
  };
  // archiveMatchesFixture both compares the archive with the file's bytes and reads the file back.
  for (const auto& [fixture, make] : pinned)
    EXPECT_TRUE(records_golden::archiveMatchesFixture(*make(), kFixtures / fixture));
}

TEST_F(CrashesRecordsGolden, EveryFieldLeftOutOfADescriptionFailsThePinnedFiles) {
  using records_golden::fieldsTheFixtureMisses;
  using ::testing::IsEmpty;
  const auto log = fullAppleErrorLog();
  // The lambda writes the base class's part itself, so only BCAppleErrorLog's own field table is
  // checked against the file.
  EXPECT_THAT(
      fieldsTheFixtureMisses<BCAppleErrorLog>(
          *log, [](const BCAppleErrorLog& r, platform::KeyedArchiver& out) { r.BCAbstractErrorLog::encode(out); },
          BCAppleErrorLog::fields(), kFixtures / "apple_error_log_v1.kxar"),
      IsEmpty());
  // Here the lambda writes the properties and the crash log's own fields, leaving
  // BCAbstractErrorLog's table as the one under test.
  EXPECT_THAT(fieldsTheFixtureMisses<BCAbstractErrorLog>(
                  *log,
                  [](const BCAbstractErrorLog& r, platform::KeyedArchiver& out) {
                    r.BCLogWithProperties::encode(out);
                    // The cast holds since the log passed in is made by fullAppleErrorLog.
                    BCEncodeFields(BCAppleErrorLog::fields(), static_cast<const BCAppleErrorLog&>(r), out);
                  },
                  BCAbstractErrorLog::fields(), kFixtures / "apple_error_log_v1.kxar"),
              IsEmpty());
  // These records have no base part, so nothing beyond their own fields is written.
  const auto none = [](const auto&, platform::KeyedArchiver&) {};
  EXPECT_THAT(fieldsTheFixtureMisses<BCStackFrame>(*fullFrame(), none, BCStackFrame::fields(),
                                                   kFixtures / "stack_frame_v1.kxar"),
              IsEmpty());
  EXPECT_THAT(fieldsTheFixtureMisses<BCException>(*fullException(), none, BCException::fields(),
                                                  kFixtures / "exception_v1.kxar"),
              IsEmpty());
  EXPECT_THAT(fieldsTheFixtureMisses<BCThread>(*fullThread(), none, BCThread::fields(), kFixtures / "thread_v1.kxar"),
              IsEmpty());
  EXPECT_THAT(fieldsTheFixtureMisses<BCBinary>(*fullBinary(), none, BCBinary::fields(), kFixtures / "binary_v1.kxar"),
              IsEmpty());

  // The JSON document notices as well: each field of the crash log left out changes it.
  const auto expected = nlohmann::json::parse(readText(kFixtures / "apple_error_log.json"));
  const auto fields = BCAppleErrorLog::fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Starts from the base part's dictionary and adds the crash log's fields except the one at
    // index i, so each field in turn is missing from the document.
    const auto json =
        records_golden::jsonWithFieldLeftOut(*log, log->BCAbstractErrorLog::serializeToDictionary(), fields, i);
    // The field's key is printed when leaving it out still matches the document.
    EXPECT_NE(nlohmann::json::parse(*BCWriteJSONText(json, false)), expected) << fields[i].key;
  }
}

}  // namespace
