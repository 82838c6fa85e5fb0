/*
 * ChannelFixture builds a default channel group over a FakeIngestion and a real BCLogDBStorage
 * inside the telemetry directory fixture, and holds a manual executor that tests advance and drain
 * in virtual time. FakeIngestion never sends anything: every sendAsync overload ends in one that
 * stores the container, the token and the completion handler in sent, and reply invokes a stored
 * handler later with a chosen status and error. Its pause and resume notify registered ingestion
 * delegates through weak references, which lets a test hold units from the ingestion side. Tests
 * add units with addUnit, enqueue numbered logs with enqueue and read batch sizes with logsIn.
 * TearDown clears the persisted start-timer keys and drains the executor after dropping the group.
 */
#pragma once
// Fixture of the channel tests: a manual executor (virtual time), a telemetry directory of its
// own with a real log store, and an ingestion that records each batch and lets the test answer it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/BCChannelGroupDefault.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/tests/store_test_support.h"
#include "platform/exec/manual_executor.h"

class FakeIngestion : public BCIngestionProtocol {
 public:
  // The handler is kept with its batch so a test can answer batches later, in any order, or never.
  struct Sent {
    BCLogContainerPtr container;
    std::optional<std::string> token;
    BCSendAsyncCompletionHandler handler;
  };
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                 BCSendAsyncCompletionHandler handler) override {
    sent.push_back({data, authToken, std::move(handler)});
  }
  void sendAsync(const BCLogContainerPtr& data, BCSendAsyncCompletionHandler handler) override {
    sendAsync(data, std::nullopt, std::move(handler));
  }
  // Only the auth token is passed on; the other optional argument is dropped.
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>&,
                 const std::optional<std::string>& authToken, BCSendAsyncCompletionHandler handler) override {
    sendAsync(data, authToken, std::move(handler));
  }
  // The ETag argument is dropped, and the batch is recorded with no token.
  void sendAsyncWithETag(const BCLogContainerPtr& data, const std::optional<std::string>&,
                         BCSendAsyncCompletionHandler handler) override {
    sendAsync(data, std::nullopt, std::move(handler));
  }
  // Delegates are held weakly, and removeDelegate does nothing, so pause and resume reach every
  // delegate that is still alive.
  void addDelegate(const std::shared_ptr<BCIngestionDelegate>& d) override { delegates.push_back(d); }
  void removeDelegate(const std::shared_ptr<BCIngestionDelegate>&) override {}
  void pause() override {
    paused = true;
    for (auto& d : delegates)
      if (auto s = d.lock()) s->ingestionDidPause(this);
  }
  void resume() override {
    paused = false;
    for (auto& d : delegates)
      if (auto s = d.lock()) s->ingestionDidResume(this);
  }
  std::shared_ptr<BC_Reachability> reachability() override { return nullptr; }
  void setReachability(std::shared_ptr<BC_Reachability>) override {}
  bool isPaused() override { return paused; }
  void setPaused(bool p) override { paused = p; }
  // Readiness and reachability are always reported as true, so only pause holders and the unit's
  // own rules decide when a batch leaves.
  bool isReadyToSend() override { return true; }
  // Records each call as a pair in call order; tests inspect the last one.
  void setEnabled(bool e, bool d) override { enabledCalls.emplace_back(e, d); }
  void sendCallAsync(const std::shared_ptr<BCIngestionCall>&) override {}
  void callCompletedWithResult(BCIngestionCall&, std::int64_t) override {}
  bool isNetworkReachable() override { return true; }

  // Answers the i-th batch sent.
  void reply(std::size_t i, int status, std::optional<platform::Error> error = std::nullopt) {
    // Only the status code is set; the body passed to the handler is an empty string.
    platform::HttpResponse response;
    response.statusCode = status;
    // at() throws if the test answers a batch that was never sent.
    auto& s = sent.at(i);
    // A container without a batch id is answered with an empty id.
    s.handler(s.container->batchId().value_or(""), response, std::string(), error);
  }

  std::vector<Sent> sent;
  std::vector<std::pair<bool, bool>> enabledCalls;
  std::vector<std::weak_ptr<BCIngestionDelegate>> delegates;
  bool paused = false;
};

// Records what the channel tells its delegates.
class RecordingChannelDelegate : public BCChannelDelegate {
 public:
  void channelDidPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&, std::uint64_t) override {
    // Keeps every prepared log in order, so a test can inspect what was prepared.
    prepared.push_back(log);
  }
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr&, const std::string&) override {
    ++completed;
  }
  void channelDidSucceedSendingLog(BCChannelUnitProtocol&, const BCLogPtr&) override { ++succeeded; }
  void channelDidFailSendingLog(BCChannelUnitProtocol&, const BCLogPtr&,
                                const std::optional<platform::Error>& error) override {
    ++failed;
    lastError = error;
  }
  std::vector<BCLogPtr> prepared;
  int completed = 0, succeeded = 0, failed = 0;
  std::optional<platform::Error> lastError;
};

class ChannelFixture : public BCTelemetryDirectoryFixture {
 protected:
  void SetUp() override {
    BCTelemetryDirectoryFixture::SetUp();
    ingestion = std::make_shared<FakeIngestion>();
    storage = std::make_shared<BCLogDBStorage>();
    group = BCChannelGroupDefault::create(ingestion, storage);
  }
  void TearDown() override {
    // Start-timer keys live in the shared user defaults and would otherwise carry over into the
    // next test in the same process.
    for (const char* id : {"Beacon", "Test", "Slow"})
      BCUserDefaults::shared().removeObjectForKey(std::string("BCChannelStartTimer:") + id);
    // The group is released first so that any work its release queues runs before the telemetry
    // directory is torn down.
    group.reset();
    executor.runUntilIdle();
    BCTelemetryDirectoryFixture::TearDown();
  }
  std::shared_ptr<BCChannelUnitDefault> addUnit(std::uint64_t interval = 3, std::uint64_t batch = 50,
                                                std::uint64_t pending = 3, const std::string& groupId = "Test") {
    // Priority is always 1; the other limits default to a 3-second interval, batches of 50 and 3
    // pending batches.
    auto config = std::make_shared<const BCChannelUnitConfiguration>(groupId, 1, interval, batch, pending);
    auto unit = std::dynamic_pointer_cast<BCChannelUnitDefault>(group->addChannelUnitWithConfiguration(config));
    // Draining here lets the unit finish setting up before the test uses it.
    executor.runUntilIdle();
    return unit;
  }
  void enqueue(const std::shared_ptr<BCChannelUnitDefault>& unit, int count) {
    // Each log gets a distinct payload, "log 0", "log 1" and so on.
    for (int i = 0; i < count; ++i) unit->enqueueItem(BCStoreTestLog::make("log " + std::to_string(i)), BCFlagsNormal);
    executor.runUntilIdle();
  }
  std::size_t logsIn(std::size_t batch) const { return ingestion->sent.at(batch).container->logs().size(); }
  std::optional<platform::Value> startTimer(const std::string& groupId = "Test") {
    // Reads the persisted start time of a flush interval for the given group, if one is stored.
    return BCUserDefaults::shared().objectForKey("BCChannelStartTimer:" + groupId);
  }

  platform::ManualExecutor executor;
  std::shared_ptr<FakeIngestion> ingestion;
  std::shared_ptr<BCLogDBStorage> storage;
  std::shared_ptr<BCChannelGroupDefault> group;
};
