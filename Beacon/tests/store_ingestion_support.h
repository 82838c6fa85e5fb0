#pragma once
// Fixture of the upload tests: a manual executor (virtual time), a fake network monitor, the
// loopback HTTP server and a capture of everything the telemetry logs.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Beacon/Internals/Ingestion/BCBeaconIngestion.h"
#include "Beacon/Internals/Ingestion/BCCollectorIngestion.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/tests/store_test_support.h"
#include "platform/exec/manual_executor.h"
#include "platform/net/testing/fake_reachability.h"
#include "platform/net/testing/loopback_http_server.h"

using platform::testing::LoopbackHttpServer;
using platform::testing::ScriptedReply;

struct SendOutcome {
  int calls = 0;
  std::string callId;
  std::optional<platform::HttpResponse> response;
  std::optional<std::string> data;
  std::optional<platform::Error> error;
};

class RecordingIngestionDelegate : public BCIngestionDelegate {
 public:
  void ingestionDidPause(BCIngestionProtocol*) override { ++pauses; }
  void ingestionDidResume(BCIngestionProtocol*) override { ++resumes; }
  void ingestionDidReceiveFatalError(BCIngestionProtocol*) override { ++fatalErrors; }
  int pauses = 0, resumes = 0, fatalErrors = 0;
};

class IngestionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BCStoreTestLog::registerClass();
    network = std::make_shared<platform::FakeReachabilitySource::Control>();
    auto control = network;
    factory = std::make_unique<platform::ReachabilitySource::FactoryScope>(
        [control] { return std::make_unique<platform::FakeReachabilitySource>(control); });
    server.start();
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel level, const std::string&,
                                   const char*, const char*, std::uint32_t) {
      if (level < BCLogger::currentLogLevel() || !message) return;
      std::lock_guard<std::mutex> lock(logMutex);
      logged.push_back(message());
    });
  }
  void TearDown() override {
    // A request still in flight would finish after the test, against a queue and handler state
    // that are gone: every test waits for the outcome of each request it starts.
    for (const auto& made : ingestions)
      EXPECT_TRUE(made.expired()) << "an ingestion outlived its test with a request in flight";
    server.stop();
    BCLogger::resetForTesting();
  }

  // Runs the queues until `done` holds; the session's worker thread delivers meanwhile.
  template <typename Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      executor.runUntilIdle();
      if (done()) break;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Fires the timer armed now (the earliest one), which must be due within `within`, and stops
  // the clock at its deadline. A reply that reaches the queues during this advance arms its next
  // retry from that instant; advancing past the deadline could fire that retry as well.
  ::testing::AssertionResult fireArmedTimer(std::chrono::milliseconds within) {
    auto deadline = executor.nextTimerDeadline();
    if (!deadline) return ::testing::AssertionFailure() << "no timer is armed";
    auto due = *deadline - executor.clock().now();
    if (due > within)
      return ::testing::AssertionFailure()
             << "the timer is due in " << std::chrono::duration_cast<std::chrono::milliseconds>(due).count()
             << " ms, past " << within.count() << " ms";
    executor.advanceTo(*deadline);
    return ::testing::AssertionSuccess();
  }
  // Lets the server see and answer whatever is in flight (bounded).
  void settle() {
    for (int i = 0; i < 20; ++i) {
      executor.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::shared_ptr<BCBeaconIngestion> beacon(const std::string& secret = "0123456789abcdef-SECRET-12345678") {
    auto ingestion = std::make_shared<BCBeaconIngestion>(server.baseUrl(), "INSTALL-ID-1");
    if (!secret.empty()) ingestion->setAppSecret(secret);
    return track(ingestion);
  }
  // Checked at the end of the test: nothing may still hold it then.
  template <typename Ingestion>
  std::shared_ptr<Ingestion> track(std::shared_ptr<Ingestion> ingestion) {
    ingestions.push_back(ingestion);
    return ingestion;
  }

  static BCLogContainerPtr container(const std::string& batchId, std::size_t payloadLength = 10) {
    auto log = BCStoreTestLog::make(std::string(payloadLength, 'p'), platform::Date(std::chrono::seconds(1700000000)));
    return std::make_shared<BCLogContainer>(batchId, std::vector<BCLogPtr>{log});
  }
  // A container whose JSON body is exactly `bytes` long.
  static BCLogContainerPtr containerOfSize(const std::string& batchId, std::size_t bytes) {
    std::size_t base = container(batchId, 0)->serializeLog()->size();
    return container(batchId, bytes - base);
  }

  BCSendAsyncCompletionHandler record(SendOutcome& out) {
    return [&out](const std::string& callId, const std::optional<platform::HttpResponse>& r,
                  const std::optional<std::string>& d, const std::optional<platform::Error>& e) {
      ++out.calls;
      out.callId = callId;
      out.response = r;
      out.data = d;
      out.error = e;
    };
  }

  bool loggedContains(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    for (const auto& m : logged)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  platform::ManualExecutor executor;
  std::shared_ptr<platform::FakeReachabilitySource::Control> network;
  std::unique_ptr<platform::ReachabilitySource::FactoryScope> factory;
  LoopbackHttpServer server;
  std::mutex logMutex;
  std::vector<std::string> logged;
  std::vector<std::weak_ptr<BCHttpIngestion>> ingestions;
};
