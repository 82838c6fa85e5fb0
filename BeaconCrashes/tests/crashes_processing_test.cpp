// The previous run's reports: the user's confirmation (0, 1, 2), the delegate's filter and
// attachments, unique names at take-over, and report files kept until their log is stored.
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "BeaconCrashes/tests/crashes_test_support.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"

namespace fs = std::filesystem;

namespace {

// Answers every report with yes unless the report has an incident identifier that is listed in
// declined, so a report without an identifier is always let through; asked counts the calls.
class ScriptedDelegate : public BCCrashesDelegate {
 public:
  std::vector<std::string> declined;  // incident identifiers answered with no
  // Handed back unchanged for every report; while it is nullopt the delegate offers no
  // attachments.
  std::optional<std::vector<BCErrorAttachmentLogPtr>> attachments;
  int asked = 0;
  std::optional<bool> crashesShouldProcessErrorReport(BCCrashes&, const BCErrorReportPtr& report) override {
    ++asked;
    const auto& id = report->incidentIdentifier();
    return !(id && std::find(declined.begin(), declined.end(), *id) != declined.end());
  }
  std::optional<std::vector<BCErrorAttachmentLogPtr>> attachmentsWithCrashes(BCCrashes&,
                                                                             const BCErrorReportPtr&) override {
    return attachments;
  }
};

// Collects the service's messages at warning level and above.
class LogCapture {
 public:
  // Any message below warning level never reaches the handler, so contains only sees warnings and
  // errors.
  LogCapture() {
    BCLogger::setCurrentLogLevel(BCLogLevelWarning);
    // The handler may be called from the service's own threads, so lines is only touched under the
    // mutex.
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel, const std::string&, const char*,
                                   const char*, std::uint32_t) {
      std::lock_guard hold(mutex);
      lines.push_back(message());
    });
  }
  // The handler captures this, so the logger is reset here so that the handler never outlives the
  // object it writes into.
  ~LogCapture() { BCLogger::resetForTesting(); }
  bool contains(const std::string& text) {
    std::lock_guard hold(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class CrashesProcessingTest : public CrashesServiceFixture {
 protected:
  // A report file in "crashes" whose report carries that UUID's first byte.
  fs::path writeReport(const std::string& name, std::uint8_t uuidByte = 0x10) {
    // The fixture's default UUID is changed only in its first byte, so reports written with
    // different uuidByte values get different incident identifiers, as the tests below rely on.
    CrashReportFixture fixture;
    fixture.uuid[0] = uuidByte;
    const auto bytes = fixture.bytes();
    const fs::path path = telemetryDirectory() / "crashes" / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  void process() {
    // processCrashReports works on the list handed to setCrashFiles, so the files on disk are read
    // into it first; a call without this step would see nothing new.
    crashes->setCrashFiles(crashes->persistedCrashReports());
    crashes->processCrashReports();
  }
  std::vector<RecordingChannelUnit::Enqueued> ofType(const std::string& type) {
    std::vector<RecordingChannelUnit::Enqueued> found;
    for (const auto& item : unit->items())
      if (item.log->type() == type) found.push_back(item);
    return found;
  }
  // The channel reports the log stored.
  void completeAll() {
    // The report files are deleted only from this callback, so the tests call it to stand for the
    // channel's storage finishing.
    for (const auto& item : unit->items()) crashes->channelDidCompleteEnqueueingLog(*unit, item.log, "id");
  }
};

// value is passed to notifyWithUserConfirmation; sent is whether the crash log is enqueued;
// alwaysAfterwards is what shouldAlwaysSend reports afterwards.
struct ConfirmationCase {
  std::uint64_t value;
  bool sent;
  bool alwaysAfterwards;
};

class CrashesConfirmationTest : public CrashesProcessingTest, public ::testing::WithParamInterface<ConfirmationCase> {};

TEST_P(CrashesConfirmationTest, TheUsersAnswerDecides) {
  const ConfirmationCase c = GetParam();
  const fs::path file = writeReport("100");
  int prompts = 0;
  // Returning true keeps the reports waiting for notifyWithUserConfirmation instead of sending
  // them.
  crashes->setUserConfirmationHandlerOnInstance([&](const std::vector<BCErrorReportPtr>& reports) {
    ++prompts;
    EXPECT_EQ(reports.size(), 1u);
    return true;  // the user is being asked
  });
  process();
  EXPECT_EQ(prompts, 1);
  EXPECT_TRUE(unit->items().empty()) << "nothing leaves before the user answered";
  // A zero wait returns what is held now, without blocking.
  ASSERT_EQ(crashes->unprocessedCrashReports(std::chrono::milliseconds(0)).size(), 1u);

  crashes->notifyWithUserConfirmation(c.value);
  const auto sent = ofType("appleError");
  EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
  if (c.sent) {
    // Crash logs go in with flags 2, while the attachment test below sees flags 1 on attachments.
    EXPECT_EQ(sent[0].flags, 2u);
    EXPECT_TRUE(fs::exists(file)) << "the report file stays until its log is stored";
    completeAll();
  }
  // In both outcomes the file ends up gone: a refusal deletes it at once, a send after the store
  // completes.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(crashes->unprocessedCrashReports(std::chrono::milliseconds(0)).empty());
  EXPECT_EQ(crashes->shouldAlwaysSend(), c.alwaysAfterwards);

  // The next launch's report: "always" sends it without asking.
  writeReport("200", 0x20);
  process();
  // Traced: value 2 keeps prompts at 1 and sends the second report, so 2 crash logs in all; value
  // 0 prompts again and sends nothing (0); values 1 and 7 prompt again, leaving only the first one
  // sent (1).
  EXPECT_EQ(prompts, c.alwaysAfterwards ? 1 : 2);
  EXPECT_EQ(ofType("appleError").size(), (c.sent ? 1u : 0u) + (c.alwaysAfterwards ? 1u : 0u));
}

// 7 is no named answer, yet it ends as 1 does: sent and not remembered.
INSTANTIATE_TEST_SUITE_P(Values, CrashesConfirmationTest,
                         ::testing::Values(ConfirmationCase{0, false, false}, ConfirmationCase{1, true, false},
                                           ConfirmationCase{2, true, true}, ConfirmationCase{7, true, false}));

TEST_F(CrashesProcessingTest, FourValidAttachmentsFollowTheCrashLogAndAnInvalidOneIsDropped) {
  LogCapture logs;
  writeReport("100");
  auto delegate = std::make_shared<ScriptedDelegate>();
  std::vector<BCErrorAttachmentLogPtr> attachments;
  for (int i = 0; i < 4; ++i)
    attachments.push_back(BCErrorAttachmentLog::attachmentWithText("text " + std::to_string(i), "f.txt"));
  // This binary attachment is given no content type, so it fails validation and is the one left
  // out of the five items.
  attachments.push_back(BCErrorAttachmentLog::attachmentWithBinary(platform::Bytes{1, 2}, "b.bin", std::nullopt));
  delegate->attachments = attachments;
  crashes->setDelegateOnInstance(delegate);
  process();

  const auto items = unit->items();
  ASSERT_EQ(items.size(), 5u);
  auto crashLog = std::dynamic_pointer_cast<BCAppleErrorLog>(items[0].log);
  ASSERT_TRUE(crashLog);
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto attachment = std::dynamic_pointer_cast<BCErrorAttachmentLog>(items[i].log);
    ASSERT_TRUE(attachment);
    // Attachments are enqueued with flags 1, unlike the crash log's 2.
    EXPECT_EQ(items[i].flags, 1u);
    // Each attachment is bound to the crash log through the same errorId.
    EXPECT_EQ(attachment->errorId, crashLog->errorId);
    // The same objects the delegate returned are enqueued, in the delegate's order.
    EXPECT_EQ(attachment.get(), attachments[i - 1].get());
  }
  EXPECT_TRUE(logs.contains("Not all required fields are present in BCErrorAttachmentLog."));
  // Logged because four attachments pass, more than two.
  EXPECT_TRUE(logs.contains("A limit of 2 attachments per error report / exception might be enforced by server."));
}

TEST_F(CrashesProcessingTest, ADeclinedReportIsDeletedAndTheOthersAreSent) {
  const fs::path kept = writeReport("100", 0x10);
  const fs::path declined = writeReport("200", 0x20);
  auto delegate = std::make_shared<ScriptedDelegate>();
  // The incident identifier of the report written with uuidByte 0x20, as file "200".
  delegate->declined = {"2044C93A-2D9C-473C-943B-86EEF4100B0E"};
  crashes->setDelegateOnInstance(delegate);
  process();
  // The delegate is consulted once per report, declined or not.
  EXPECT_EQ(delegate->asked, 2);
  // A declined file is deleted at once, without waiting for any channel.
  EXPECT_FALSE(fs::exists(declined));
  const auto sent = ofType("appleError");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<BCAppleErrorLog>(sent[0].log)->errorId, "1044C93A-2D9C-473C-943B-86EEF4100B0E");
  // The sent report's file stays until completeAll reports its log stored.
  EXPECT_TRUE(fs::exists(kept));
  completeAll();
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(CrashesProcessingTest, AnUndecodableFileIsMovedAsideOnceAndNeverReadAgain) {
  // A numeric name that does not decode as a report.
  std::ofstream(telemetryDirectory() / "crashes" / "300") << "not a report";
  writeReport("100");
  // Not a numeric report name, and it is neither read nor moved aside.
  std::ofstream(telemetryDirectory() / "crashes" / "x.plist") << "ignored";
  process();
  EXPECT_EQ(ofType("appleError").size(), 1u);
  EXPECT_FALSE(fs::exists(telemetryDirectory() / "crashes" / "300"));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(telemetryDirectory() / "crashes"))
    if (entry.path().filename().string().rfind("300.corrupt-", 0) == 0) aside.push_back(entry.path().string());
  EXPECT_EQ(aside.size(), 1u) << "kept for whoever looks into it";
  // Neither the moved-aside file nor x.plist counts; only report 100, whose log was never
  // completed, remains.
  EXPECT_EQ(crashes->persistedCrashReports().size(), 1u) << "only the unsent one";
}

TEST_F(CrashesProcessingTest, WithoutAutomaticProcessingOnlyTheFilteredIdsAreKept) {
  writeReport("100", 0x10);
  const fs::path dropped = writeReport("200", 0x20);
  crashes->setAutomaticProcessingEnabled(false);
  auto delegate = std::make_shared<ScriptedDelegate>();
  crashes->setDelegateOnInstance(delegate);
  process();
  // With automatic processing off, neither the delegate is asked nor anything sent until the ids
  // are chosen.
  EXPECT_EQ(delegate->asked, 0);
  EXPECT_TRUE(unit->items().empty());
  crashes->setUserConfirmationHandlerOnInstance([](const auto&) { return false; });
  crashes->sendCrashReportsOrAwaitUserConfirmationForFilteredIds({"1044C93A-2D9C-473C-943B-86EEF4100B0E"});
  // Ids not in the filter are deleted at once.
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_EQ(crashes->unprocessedCrashReports(std::chrono::milliseconds(0)).size(), 1u) << "waits for the user";
  crashes->notifyWithUserConfirmation(BCUserConfirmationSend);
  EXPECT_EQ(ofType("appleError").size(), 1u);
}

TEST_F(CrashesProcessingTest, WaitingForReportsOfADisabledServiceReturnsAtOnce) {
  // Stored under the service's own enabled key, this marks the service disabled without calling
  // its setters.
  BCUserDefaults::shared().setObject(platform::Value(false), crashes->isEnabledKey());
  // A wait would last the whole (long) limit; a return at once stays far below it however busy
  // the machine is.
  const auto limit = std::chrono::seconds(120);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(crashes->unprocessedCrashReports(limit).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit / 2);
  // The shared defaults outlive this test, so the key is removed again.
  BCUserDefaults::shared().removeObjectForKey(crashes->isEnabledKey());
}

TEST_F(CrashesProcessingTest, TwoTakeOversInOneSecondKeepBothReportsAndAFailedSaveKeepsTheEnginesCopy) {
  ::setenv("XDG_CACHE_HOME", (folder_.path() / "cache").c_str(), 1);
  auto made = BCPMCrashReporter::initWithConfiguration(BCPMCrashReporterConfig::defaultConfiguration());
  ASSERT_TRUE(made.ok()) << made.errorMessage();
  auto reporter = *made;
  crashes->setPMCrashReporter(reporter);
  const auto writePending = [&](std::uint8_t uuidByte) {
    CrashReportFixture fixture;
    fixture.uuid[0] = uuidByte;
    const auto bytes = fixture.bytes();
    fs::create_directories(fs::path(reporter->crashReportPath()).parent_path());
    std::ofstream(reporter->crashReportPath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // Three take-overs in quick succession, well within one second; each must pick a distinct file
  // name in "crashes".
  for (std::uint8_t byte : {0x10, 0x20, 0x30}) {
    writePending(byte);
    crashes->handleLatestCrashReport();
    // Each take-over clears the engine's pending report once it is saved.
    EXPECT_FALSE(reporter->hasPendingCrashReport());
  }
  EXPECT_EQ(crashes->persistedCrashReports().size(), 3u) << "no report overwritten, none lost";
  // The marker file exists only while a take-over runs, so none is left after these succeed.
  EXPECT_FALSE(fs::exists(telemetryDirectory() / "crashes" / BCCrashes::kAnalyzerFilename));

  // "crashes" is a file now: nothing can be saved, so the engine keeps its report.
  fs::remove_all(telemetryDirectory() / "crashes");
  // A plain file named "crashes" blocks the directory, so saving fails.
  std::ofstream(telemetryDirectory() / "crashes") << "in the way";
  writePending(0x40);
  crashes->handleLatestCrashReport();
  EXPECT_TRUE(reporter->hasPendingCrashReport());
  // Removed so that later steps find no file in place of the directory.
  fs::remove(telemetryDirectory() / "crashes");
}

// The marker an earlier take-over left when it ended its launch: the report is judged by decoding
// it, never by the marker (a launch that died while copying it never read it). A whole one is
// taken over; one that does not decode is kept aside.
TEST_F(CrashesProcessingTest, AMarkerLeftByADeadTakeOverJudgesTheReportByDecodingIt) {
  struct Case {
    const char* name;
    bool decodable;
    const char* marker;  // the marker's content: the take-overs that did not finish
    bool takenOver;
  };
  // marker holds the count of unfinished take-overs; an empty marker is the first death, "1" and
  // "2" the later ones.
  const Case cases[] = {
      {"whole report, one take-over died", true, "", true},
      {"garbage, one take-over died", false, "1", false},
      {"whole report, two take-overs died", true, "2", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("XDG_CACHE_HOME", (folder_.path() / ("cache-marker-" + std::to_string(n++))).c_str(), 1);
    auto made = BCPMCrashReporter::initWithConfiguration(BCPMCrashReporterConfig::defaultConfiguration());
    ASSERT_TRUE(made.ok()) << made.errorMessage();
    auto reporter = *made;
    crashes->setPMCrashReporter(reporter);
    // Clears what the previous case took over, so the count below is this case's alone.
    crashes->deleteAllFromCrashesDirectory();
    // 300 bytes of 0x7f stand in as garbage, failing to decode as a report.
    const auto bytes = c.decodable ? CrashReportFixture().bytes() : std::vector<std::uint8_t>(300, 0x7f);
    const fs::path engineFolder = fs::path(reporter->crashReportPath()).parent_path();
    fs::create_directories(engineFolder);
    std::ofstream(reporter->crashReportPath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(telemetryDirectory() / "crashes" / BCCrashes::kAnalyzerFilename) << c.marker;
    crashes->handleLatestCrashReport();
    // Cleared in every case: a whole report is taken over and garbage is moved aside, so no case
    // keeps it pending.
    EXPECT_FALSE(reporter->hasPendingCrashReport());
    EXPECT_FALSE(fs::exists(telemetryDirectory() / "crashes" / BCCrashes::kAnalyzerFilename));
    EXPECT_EQ(crashes->persistedCrashReports().size(), c.takenOver ? 1u : 0u);
    int asides = 0;
    // Both folders are searched since the moved-aside copy is looked for in either; the bool adds
    // 0 or 1.
    for (const fs::path& kept : {engineFolder, telemetryDirectory() / "crashes"})
      for (const auto& entry : fs::directory_iterator(kept))
        asides += entry.path().filename().string().find(".corrupt-") != std::string::npos;
    EXPECT_EQ(asides, c.takenOver ? 0 : 1);
  }
}

}  // namespace

namespace {

// A launch that crashed half a second after its session and user began, and the next launch
// started within the same second: the report holds whole seconds only.
TEST_F(CrashesProcessingTest, ACrashRelaunchedWithinItsOwnSecondKeepsItsSessionAndUser) {
  // Session and user histories live in the shared defaults and the shared contexts, so both are
  // cleared before and after the test.
  const auto forget = [] {
    BCUserDefaults::shared().removeObjectForKey("SessionIdHistory");
    BCUserDefaults::shared().removeObjectForKey("UserIdHistory");
    BCSessionContext::resetSharedInstance();
    BCUserIdContext::resetSharedInstance();
  };
  forget();
  const auto now = executor.clock().now();
  // The next whole-second boundary after now; with now at 12.34 s this is 13 s.
  const auto second = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
  // Moves the clock to 0.2 s past that boundary, where the session and user start.
  executor.advance(second + std::chrono::milliseconds(200) - now);
  BCSessionContext::sharedInstance()->setSessionId("crashed-session");
  BCUserIdContext::sharedInstance()->setUserId("alice");
  // The crash at 0.5 s, the next launch at 0.8 s: its contexts read the stored histories again.
  executor.advance(std::chrono::milliseconds(600));
  BCSessionContext::resetSharedInstance();
  BCUserIdContext::resetSharedInstance();
  BCSessionContext::sharedInstance()->setSessionId("new-session");

  CrashReportFixture fixture;
  // Whole seconds only: the report says 13 s while the session began at 13.2 s, so its time is 0.2
  // s before the session's start.
  fixture.system.timestamp = std::chrono::duration_cast<std::chrono::seconds>(second.time_since_epoch()).count();
  const auto bytes = fixture.bytes();
  std::ofstream(telemetryDirectory() / "crashes" / "100", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  process();
  const auto sent = ofType("appleError");
  ASSERT_EQ(sent.size(), 1u);
  // Even so, the crashed session and user are attached, not the new launch's session.
  EXPECT_EQ(sent[0].log->sid(), "crashed-session");
  EXPECT_EQ(sent[0].log->userId(), "alice");
  // No fraction is added back to the report's time.
  EXPECT_EQ(sent[0].log->timestamp(), platform::Date(second)) << "the report's own precision";
  forget();
}

}  // namespace
