// The service around the reports: disabling cleans up its files, memory warnings carry over one
// launch, send events reach the delegate for crash logs only, and the entry points that need a
// started service do nothing without one.
#include <fstream>

#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "BeaconCrashes/tests/crashes_test_support.h"

namespace fs = std::filesystem;

namespace {

// Records each delegate callback as a word for its kind plus the report's incident identifier
// (empty when it has none), so one vector shows both which events came and in what order.
class CountingDelegate : public BCCrashesDelegate {
 public:
  // Appended in the order the callbacks run; the send-events test expects exactly three entries
  // here.
  std::vector<std::string> events;
  void crashesWillSendErrorReport(BCCrashes&, const BCErrorReportPtr& r) override {
    events.push_back("will " + r->incidentIdentifier().value_or(""));
  }
  void crashesDidSucceedSendingErrorReport(BCCrashes&, const BCErrorReportPtr& r) override {
    events.push_back("sent " + r->incidentIdentifier().value_or(""));
  }
  void crashesDidFailSendingErrorReport(BCCrashes&, const BCErrorReportPtr& r,
                                        const std::optional<platform::Error>&) override {
    events.push_back("failed " + r->incidentIdentifier().value_or(""));
  }
};

class CrashesServiceTest : public CrashesServiceFixture {};

TEST_F(CrashesServiceTest, DisablingRemovesReportsAndWrapperExceptionsAndEmptiesTheBuffer) {
  const fs::path dir = telemetryDirectory();
  // A file named like a stored report, so disabling has something in "crashes" to remove besides
  // the analyzer file.
  std::ofstream(dir / "crashes" / "100") << "report";
  crashes->createAnalyzerFile();
  BCWrapperException wrapper;
  wrapper.processId = 1;
  BCWrapperExceptionManager::saveWrapperException(wrapper);
  // Precondition: the save really wrote its file, or the check after disabling that the folder is
  // gone would prove nothing.
  ASSERT_TRUE(fs::exists(dir / "crasheswrapperexceptions" / "last_saved_wrapper_exception"));
  // A buffer file and its token share the number 4: disabling truncates the buffer file but must
  // remove the token, so no token is left without its log.
  std::ofstream(dir / "crasheslogbuffer" / "4.bccrasheslogbuffer") << "buffered";
  std::ofstream(dir / "crasheslogbuffer" / "4.targettoken") << "token";
  BCUserDefaults::shared().setObject(platform::Value(true), BCCrashes::kMemoryWarningKey);

  // The single call under test; every check below is something it cleans up.
  crashes->applyEnabledState(false);
  EXPECT_FALSE(fs::exists(dir / "crashes" / "100"));
  EXPECT_FALSE(fs::exists(dir / "crashes" / BCCrashes::kAnalyzerFilename));
  EXPECT_FALSE(fs::exists(dir / "crasheswrapperexceptions"));
  // file_size throws if the file is gone, so this also checks that the buffer file is kept and
  // only emptied.
  EXPECT_EQ(fs::file_size(dir / "crasheslogbuffer" / "4.bccrasheslogbuffer"), 0u);
  EXPECT_FALSE(fs::exists(dir / "crasheslogbuffer" / "4.targettoken")) << "no token outlives its log";
  EXPECT_FALSE(BCUserDefaults::shared().objectForKey(BCCrashes::kMemoryWarningKey));
  EXPECT_TRUE(crashes->crashFiles().empty());
}

TEST_F(CrashesServiceTest, AMemoryWarningIsReadAtTheNextStartAndForgotten) {
  // Plants the flag as if the previous session had received a memory warning.
  BCUserDefaults::shared().setObject(platform::Value(true), BCCrashes::kMemoryWarningKey);
  crashes->processMemoryWarningInLastSession();
  EXPECT_TRUE(crashes->didReceiveMemoryWarningInLastSession());
  EXPECT_FALSE(BCUserDefaults::shared().objectForKey(BCCrashes::kMemoryWarningKey));
  // A warning in this session sets the flag again, for the next launch to read.
  crashes->didReceiveMemoryWarning();
  EXPECT_TRUE(BCUserDefaults::shared().objectForKey(BCCrashes::kMemoryWarningKey));
  // Reading it again here consumes that flag, so the fresh instance below finds none: a warning
  // carries over exactly one launch.
  crashes->processMemoryWarningInLastSession();
  auto later = std::make_shared<BCCrashes>();
  later->processMemoryWarningInLastSession();
  EXPECT_FALSE(later->didReceiveMemoryWarningInLastSession());
}

TEST_F(CrashesServiceTest, SendEventsReachTheDelegateOnTheMainQueueForCrashLogsOnly) {
  auto delegate = std::make_shared<CountingDelegate>();
  crashes->setDelegateOnInstance(delegate);
  auto crashLog = std::make_shared<BCAppleErrorLog>();
  crashLog->errorId = "CRASH";
  auto handled = std::make_shared<BCHandledErrorLog>();
  handled->errorId = "HANDLED";
  // A handled-error log: neither this will-send nor its success below may reach the delegate.
  crashes->channelWillSendLog(*unit, handled);
  crashes->channelWillSendLog(*unit, crashLog);
  crashes->channelDidSucceedSendingLog(*unit, crashLog);
  crashes->channelDidFailSendingLog(*unit, crashLog, std::nullopt);
  crashes->channelDidSucceedSendingLog(*unit, handled);
  // Nothing has reached the delegate yet, because callbacks are delivered through the main queue.
  EXPECT_TRUE(delegate->events.empty()) << "delivered on the main queue, not on the channel's";
  // Drains the executor that stands for the main queue; only now are the queued delegate calls
  // made.
  executor.runUntilIdle();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"will CRASH", "sent CRASH", "failed CRASH"}));
}

TEST_F(CrashesServiceTest, EntryPointsOfAServiceThatWasNeverStartedDoNothing) {
  auto exception = std::make_shared<BCException>();
  exception->type = "E";
  // Without a started service the call returns false and nothing reaches the channel unit.
  EXPECT_FALSE(crashes->trackModelException(exception, std::nullopt, std::nullopt));
  EXPECT_TRUE(unit->items().empty());
  // Not started: no test crash either (this call returning is the test).
  BCCrashes::generateTestCrash();
  // Building a report needs no start: the id becomes the incident identifier, with no signal and
  // process id 0.
  auto report = crashes->buildHandledErrorReportWithErrorID("ID");
  EXPECT_EQ(report->incidentIdentifier(), "ID");
  EXPECT_FALSE(report->signal());
  EXPECT_EQ(report->appProcessIdentifier(), 0u);
}

TEST_F(CrashesServiceTest, TheLastSavedWrapperExceptionGoesToTheReportOfItsProcess) {
  BCWrapperException wrapper;
  // Process 200 matches report "B" below and not "A" (process 100).
  wrapper.processId = 200;
  wrapper.modelException = std::make_shared<BCException>();
  wrapper.modelException->type = "Managed";
  BCWrapperExceptionManager::saveWrapperException(wrapper);
  // Builds a report that carries only an incident id and a process id.
  const auto report = [](const char* id, std::uint64_t pid) {
    return std::make_shared<BCErrorReport>(std::string(id), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, nullptr, pid);
  };
  // The last saved exception is moved to the file of the report whose process matches, and its
  // generic file is gone.
  BCWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({report("A", 100), report("B", 200)});
  const fs::path dir = telemetryDirectory() / "crasheswrapperexceptions";
  EXPECT_FALSE(fs::exists(dir / "last_saved_wrapper_exception"));
  EXPECT_TRUE(fs::exists(dir / "B"));
  EXPECT_FALSE(BCWrapperExceptionManager::loadWrapperExceptionWithUUIDString("A"));
  ASSERT_TRUE(BCWrapperExceptionManager::loadWrapperExceptionWithUUIDString("B"));
  // Deleting removes the file, yet the load below still answers from what this launch already
  // loaded.
  BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString("B");
  EXPECT_FALSE(fs::exists(dir / "B"));
  EXPECT_TRUE(BCWrapperExceptionManager::loadWrapperExceptionWithUUIDString("B")) << "still cached for this launch";
  // Names that would leave the directory are refused.
  BCWrapperExceptionManager::saveWrapperException(wrapper, "../escaped");
  EXPECT_FALSE(fs::exists(telemetryDirectory() / "escaped"));
}

TEST_F(CrashesServiceTest, AnUnreadableWrapperExceptionFileIsDeletedAndTreatedAsAbsent) {
  const fs::path dir = telemetryDirectory() / BCCrashesUtil::wrapperExceptionsDir();
  // "C" holds bytes that are not an archive; "D" holds a well-formed archive of the wrong class.
  std::ofstream(dir / "C") << "not an archive";
  BCHandledErrorLog notAWrapper;  // a well-formed archive of another class
  const auto bytes = *platform::KeyedArchiver::archive(notAWrapper);
  std::ofstream(dir / "D", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Both loads answer empty, and each file is deleted rather than kept to fail again.
  EXPECT_FALSE(BCWrapperExceptionManager::loadWrapperExceptionWithUUIDString("C"));
  EXPECT_FALSE(BCWrapperExceptionManager::loadWrapperExceptionWithUUIDString("D"));
  EXPECT_FALSE(fs::exists(dir / "C"));
  EXPECT_FALSE(fs::exists(dir / "D"));
}

TEST_F(CrashesServiceTest, ChannelCallbacksOnAThreadThatHoldsTheServiceLockGoThrough) {
  // A handled error is enqueued under the service's lock, and the channel prepares it on the same
  // thread: the lock is taken again there.
  std::lock_guard hold(crashes->instanceLock());
  auto log = std::make_shared<BCHandledErrorLog>();
  log->errorId = "E";
  crashes->channelDidPrepareLog(*unit, log, "internal", 1);
  crashes->channelDidCompleteEnqueueingLog(*unit, log, "internal");
  // Slot 0 of the crash-time buffer is free again once enqueueing has completed.
  EXPECT_TRUE(BCCrashesLogBuffer::isFree(0));
}

TEST_F(CrashesServiceTest, MisusedConfirmationIsIgnored) {
  // With no pending confirmation this call is ignored, so "always send" is not recorded.
  crashes->notifyWithUserConfirmation(BCUserConfirmationAlways);
  EXPECT_FALSE(crashes->shouldAlwaysSend());
}

}  // namespace
