// The telemetry entry point: the secret grammar, the disable variable, the services' start order,
// the start-service log while disabled, the placeholder endpoint, and the common-schema numbering.
#include <cstdlib>
#include <set>
#include <thread>

#include "Beacon/BCBeacon.h"
#include "Beacon/BCServiceStandIns.h"
#include "Beacon/BCStartServiceLog.h"
#include "Beacon/Internals/Model/BCCSExtensionRecords.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/tests/channel_test_support.h"
#include "Beacon/tests/start_service_log_reader.h"
#include "Beacon/tests/store_raw_db.h"
#include "platform/data/json.h"

namespace {

// Saves the variable's previous value when constructed, then sets it (or unsets it for a null
// value) for the scope, and restores or unsets it when destroyed.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must stay valid until the destructor runs; every use
  // here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

class BeaconEntryTest : public BCTelemetryDirectoryFixture {
 protected:
  void SetUp() override {
    BCTelemetryDirectoryFixture::SetUp();
    // Resetting both before and after each test means no shared instance, stored default or logger
    // state carries over between tests.
    reset();
  }
  void TearDown() override {
    reset();
    // The queued work left over after the reset is drained before the directory fixture is torn
    // down.
    executor.runUntilIdle();
    BCTelemetryDirectoryFixture::TearDown();
  }
  void reset() {
    BCBeacon::resetSharedInstance();
    BCAnalyticsStandIn::resetSharedInstance();
    BCCrashesStandIn::resetSharedInstance();
    // Removing these keys keeps the enabled flags and the install id stored by one test from being
    // read by the next.
    for (const char* key : {"BCBeaconIsEnabled", "kBCAnalyticsIsEnabledKey", "kBCCrashesIsEnabledKey", "BCInstallId"})
      BCUserDefaults::shared().removeObjectForKey(key);
    BCLogger::resetForTesting();
  }
  static std::vector<std::shared_ptr<BCStartServiceLog>> storedStartLogs() { return storedStartServiceLogs(); }
  static std::vector<BCServiceClass> bothServices() {
    return {BCAnalyticsStandIn::serviceClass(), BCCrashesStandIn::serviceClass()};
  }
  platform::ManualExecutor executor;
  // BEACON_DISABLE is unset for the whole test and restored afterwards, so the environment the
  // tests run in cannot disable services.
  ScopedVariable noDisable{"BEACON_DISABLE", nullptr};
};

}  // namespace

TEST_F(BeaconEntryTest, SecretStringGrammar) {
  struct Case {
    const char* text;
    std::optional<std::string> secret, token;
  };
  // When a text has neither marker, the whole text is the secret. A part that erases to nothing is
  // skipped, and " T3" keeps its space because only the marker is removed.
  const Case cases[] = {
      {"appsecret=S1;target=T1", "S1", "T1"},
      {"target=T1", std::nullopt, "T1"},
      {"5f2a8c31-7e4d-4b90-a6c2-19d3e8f07b54", "5f2a8c31-7e4d-4b90-a6c2-19d3e8f07b54", std::nullopt},
      {"appsecret=;S2", "S2", std::nullopt},
      {"S3; target=T3", "S3", " T3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset for each case, because a second start from the application starts nothing.
    reset();
    BCBeacon::start(std::string(c.text), {});
    EXPECT_EQ(BCBeacon::sharedInstance()->appSecret(), c.secret);
    EXPECT_EQ(BCBeacon::sharedInstance()->defaultTransmissionTargetToken(), c.token);
  }
}

TEST_F(BeaconEntryTest, DisableVariablePieces) {
  struct Case {
    const char* value;
    bool analytics, crashes;
  };
  // "All" disables both services, but "all" and "analytics" disable neither, so names match
  // case-sensitively. Spaces and tabs around pieces are trimmed, and empty pieces or unknown names
  // change nothing.
  const Case cases[] = {
      {" Analytics \t, Unknown", true, false}, {"All", true, true},         {"all", false, false}, {",,", false, false},
      {"Crashes,Analytics", true, true},       {"analytics", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedVariable v("BEACON_DISABLE", c.value);
    EXPECT_EQ(BCBeacon::shouldDisable("Analytics"), c.analytics);
    EXPECT_EQ(BCBeacon::shouldDisable("Crashes"), c.crashes);
  }
  ScopedVariable v("BEACON_DISABLE", "Analytics");
  BCBeacon::start(std::string("secret"), bothServices());
  auto services = BCBeacon::sharedInstance()->services();
  // With Analytics disabled in the environment, only Crashes remains of the two services passed
  // in.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->serviceName(), "Crashes");
}

TEST_F(BeaconEntryTest, ServicesStartByPriorityAndTheStartLogNamesThem) {
  BCBeacon::start(std::string("secret"), bothServices());  // analytics first, as the program passes them
  executor.runUntilIdle();
  auto services = BCBeacon::sharedInstance()->services();
  ASSERT_EQ(services.size(), 2u);
  // Crashes comes first even though it was passed second, so start order follows service priority,
  // not argument order.
  EXPECT_EQ(services[0]->serviceName(), "Crashes");
  EXPECT_EQ(services[1]->serviceName(), "Analytics");
  auto logs = storedStartLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->services(), (std::vector<std::string>{"Crashes", "Analytics"}));
  // The services array in the start log's JSON keeps the same start order.
  EXPECT_EQ(logs[0]->serializeToDictionary()["services"].dump(), R"(["Crashes","Analytics"])");
  EXPECT_EQ(logs[0]->sid(), std::nullopt);
}

// On a test's manual executor the group's queue runs only when the test drives it: the flush before
// exit cannot be served while it waits, so it posts its steps and returns at once, whatever its
// limit (an hour here: a wait would end the test by its time bound).
TEST_F(BeaconEntryTest, TheFlushBeforeExitWaitsForNoQueueThatOnlyItsOwnerDrives) {
  BCBeacon::start(std::string("secret"), bothServices());
  executor.runUntilIdle();
  EXPECT_FALSE(BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::hours(1)));
  // Once the flush has returned, driving the executor still stores the start log, so the steps it
  // posted are not lost.
  executor.runUntilIdle();
  EXPECT_EQ(storedStartLogs().size(), 1u);
}

// Another process holds the store's lock when the program ends (a user's sqlite3 with BEGIN
// EXCLUSIVE): once the flush's time is up, what is left on the group's queue meets the lock and
// gives up at once, so the queue empties without waiting it out (six waits of the busy time-out),
// and nothing that comes after the flush waits for it either. The lock is this test's own
// connection's: SQLite keeps the locks of one process's connections apart as it does other
// processes'.
TEST_F(BeaconEntryTest, AfterTheFlushBeforeExitTheQueueWaitsForNoLock) {
  BCBeacon::start(std::string("secret"), bothServices());
  executor.runUntilIdle();
  auto store = std::dynamic_pointer_cast<BCLogDBStorage>(BCBeacon::sharedInstance()->channelGroup()->storage());
  ASSERT_TRUE(store);
  store->setBusyTimeout(std::chrono::milliseconds(20));  // a wait that is not stopped ends soon all the same
  RawDb holder(storePath());
  // The exclusive lock is taken before the late log is queued, so the store's writes meet the
  // lock.
  holder.exec("BEGIN EXCLUSIVE");
  // Verbose logging lets takeLogged see the store's give-up and retry messages counted below.
  recordLogs(BCLogLevelVerbose);
  BCBeacon::sharedInstance()->channelUnit()->enqueueItem(BCStoreTestLog::make("late"), BCFlagsNormal);
  EXPECT_FALSE(BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::hours(1)));
  executor.runUntilIdle();
  std::size_t givenUp = 0, waited = 0;
  for (const auto& line : takeLogged()) {
    // At least one step must give up at once, and none may report a retry or giving up after
    // waits.
    givenUp += line.text.find("waits no more: given up at once") != std::string::npos;
    waited +=
        line.text.find("trying again") != std::string::npos || line.text.find("Gave up after") != std::string::npos;
  }
  EXPECT_GE(givenUp, 1u);
  EXPECT_EQ(waited, 0u);
  // Rolling back releases the lock, so the teardown can reach the store.
  holder.exec("ROLLBACK");
}

TEST_F(BeaconEntryTest, WithoutASecretOnlyTheAnalyticsServiceStarts) {
  // With no secret supplied, only Analytics is left of the two services.
  BCBeacon::startFromLibraryWithServices(bothServices());
  auto services = BCBeacon::sharedInstance()->services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->serviceName(), "Analytics");
}

TEST_F(BeaconEntryTest, StartLogIsHeldWhileDisabledAndSentOnceOnEnabling) {
  // The disabled state is stored before start, so the runtime starts switched off.
  BCUserDefaults::shared().setObject(platform::Value(false), "BCBeaconIsEnabled");
  BCBeacon::start(std::string("secret"), bothServices());
  executor.runUntilIdle();
  EXPECT_TRUE(storedStartLogs().empty());
  EXPECT_FALSE(BCAnalyticsStandIn::sharedInstance()->isEnabled());  // switched off with the runtime

  BCBeacon::classSetEnabled(true);
  executor.runUntilIdle();
  auto logs = storedStartLogs();
  ASSERT_EQ(logs.size(), 1u);
  // The start log held while disabled names the services in start order once it is stored.
  EXPECT_EQ(logs[0]->services(), (std::vector<std::string>{"Crashes", "Analytics"}));
  EXPECT_TRUE(BCAnalyticsStandIn::sharedInstance()->isEnabled());
  BCBeacon::classSetEnabled(false);  // deletes the stored logs
  BCBeacon::classSetEnabled(true);
  executor.runUntilIdle();
  EXPECT_TRUE(storedStartLogs().empty());  // sent once, never again
}

TEST_F(BeaconEntryTest, ASecondStartFromTheApplicationStartsNothing) {
  BCBeacon::start(std::string("secret"), {BCCrashesStandIn::serviceClass()});
  BCBeacon::start(std::string("other"), bothServices());
  // The first start's service list and secret stay in place.
  EXPECT_EQ(BCBeacon::sharedInstance()->services().size(), 1u);
  EXPECT_EQ(BCBeacon::sharedInstance()->appSecret(), "secret");
}

TEST_F(BeaconEntryTest, BeforeConfigurationTheClassIsEnabledAnswersFalse) {
  EXPECT_FALSE(BCBeacon::classIsEnabled());
  EXPECT_FALSE(BCAnalyticsStandIn::sharedInstance()->classIsEnabled());
}

TEST_F(BeaconEntryTest, AnUnreadableInstallIdIsReplacedAndStored) {
  BCUserDefaults::shared().setObject(platform::Value("not a uuid"), "BCInstallId");
  const std::string id = BCBeacon::sharedInstance()->installId();
  // A new id has 36 characters, the length of the hyphenated UUID text form.
  EXPECT_EQ(id.size(), 36u);
  // The replacement is written back under the same key, so later reads get the same id.
  EXPECT_EQ(*BCUserDefaults::shared().objectForKey("BCInstallId")->asString(), id);
}

// With an app secret the log URL names the Beacon endpoint: the collector channels keep their
// placeholder address and stay held.
TEST_F(BeaconEntryTest, AnEndpointUnderInvalidHoldsEveryChannelUntilARealOneIsSet) {
  BCBeacon::start(std::string("secret"), bothServices());
  executor.runUntilIdle();
  auto beacon = BCBeacon::sharedInstance();
  EXPECT_TRUE(beacon->isHoldingForEndpoint());
  // Right after a start with an app secret, every channel is paused.
  for (const auto& unit : beacon->channelGroup()->channels()) EXPECT_TRUE(unit->paused());
  beacon->setLogUrl("http://127.0.0.1:9");
  executor.runUntilIdle();
  EXPECT_FALSE(beacon->isHoldingForEndpoint());
  EXPECT_TRUE(beacon->isHoldingCollectorChannels());
  int collectorChannels = 0;
  for (const auto& unit : beacon->channelGroup()->channels()) {
    const std::string groupId = unit->configuration()->groupId();
    const bool collector = BCCollectorChannelDelegate::isCollectorGroup(groupId);
    collectorChannels += collector;
    // Once a log URL is set, only the collector channels stay paused, and at least one such
    // channel has to exist.
    EXPECT_EQ(unit->paused(), collector) << groupId;
  }
  EXPECT_GT(collectorChannels, 0);
}

// Without an app secret the log URL names the collector: setting it releases every channel.
TEST_F(BeaconEntryTest, ATargetOnlySecretReleasesTheCollectorChannelsWithTheLogUrl) {
  // A target-only secret holds only the collector channels, and setting the log URL then releases
  // them.
  BCBeacon::start(std::string("target=T1"), bothServices());
  executor.runUntilIdle();
  auto beacon = BCBeacon::sharedInstance();
  EXPECT_TRUE(beacon->isHoldingCollectorChannels());
  beacon->setLogUrl("http://127.0.0.1:9");
  executor.runUntilIdle();
  EXPECT_FALSE(beacon->isHoldingForEndpoint());
  EXPECT_FALSE(beacon->isHoldingCollectorChannels());
  for (const auto& unit : beacon->channelGroup()->channels())
    EXPECT_FALSE(unit->paused()) << unit->configuration()->groupId();
}

TEST_F(BeaconEntryTest, StorageSizeRules) {
  std::vector<bool> answers;
  auto record = [&](bool ok) { answers.push_back(ok); };
  auto beacon = BCBeacon::sharedInstance();
  // All three sizes are requested before configuration and their answers are checked after it has
  // run. The first two are refused, so the smallest accepted size is above 24576 and at most
  // 40000.
  beacon->setMaxStorageSize(24575, record);
  beacon->setMaxStorageSize(24576, record);
  beacon->setMaxStorageSize(40000, record);
  BCBeacon::configureWithAppSecret(std::string("secret"));
  executor.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
}

TEST(CollectorChannelDelegate, NumberingFromManyThreadsGivesEverySequenceOnce) {
  // Each numbered log should get "INSTALL" as its install id, which the loop below checks.
  BCCollectorChannelDelegate mirroring("INSTALL", std::string("http://127.0.0.1:9"), std::make_shared<FakeIngestion>());
  auto unit = std::shared_ptr<BCChannelUnitProtocol>();  // numbering does not look at the unit
  // Every method is an empty stub; only configuration returns a value.
  struct NoUnit : BCChannelUnitProtocol {
    void enqueueItem(const BCLogPtr&, std::uint64_t) override {}
    void pauseSendingLogsWithToken(const std::string&) override {}
    void resumeSendingLogsWithToken(const std::string&) override {}
    void checkPendingLogs() override {}
    BCChannelUnitConfigurationPtr configuration() const override {
      return BCChannelUnitConfiguration::defaultConfiguration("Analytics/one");
    }
    void setConfiguration(BCChannelUnitConfigurationPtr) override {}
    platform::QueuePtr logsDispatchQueue() const override { return nullptr; }
    void setLogsDispatchQueue(platform::QueuePtr) override {}
    void addDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
    void removeDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
    void pauseWithIdentifyingObject(const BCIdentifyingObject&) override {}
    void resumeWithIdentifyingObject(const BCIdentifyingObject&) override {}
    void setEnabled(bool, bool) override {}
  } channel;
  // Even and odd threads use two iKeys, so each key gets 2 × 500 = 1000 logs from two threads at
  // once.
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::shared_ptr<BCCommonSchemaLog>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto log = std::make_shared<BCCommonSchemaLog>();
        log->setIKey(std::string(t % 2 ? "o:odd" : "o:even"));
        mirroring.channelPrepareLog(channel, log);
        made[t].push_back(log);
      }
    });
  for (auto& th : threads) th.join();
  std::map<std::string, std::set<std::int64_t>> seqs;
  std::map<std::string, std::set<std::string>> epochs;
  for (const auto& logs : made)
    for (const auto& log : logs) {
      seqs[*log->iKey()].insert(log->ext()->sdkExt()->seq());
      epochs[*log->iKey()].insert(*log->ext()->sdkExt()->epoch());
      EXPECT_EQ(log->ext()->sdkExt()->installId(), "INSTALL");
    }
  for (const char* key : {"o:odd", "o:even"}) {
    // A set of 1000 values whose smallest is 1 and largest is 1000 means each key got exactly the
    // sequences 1 to 1000, with no gaps or repeats.
    EXPECT_EQ(seqs[key].size(), 2u * kEach) << key;  // no number given twice
    EXPECT_EQ(*seqs[key].begin(), 1);
    EXPECT_EQ(*seqs[key].rbegin(), 2 * kEach);
    // Each iKey keeps a single epoch across all its logs, and the two keys' epochs differ.
    EXPECT_EQ(epochs[key].size(), 1u);
  }
  EXPECT_NE(*epochs["o:odd"].begin(), *epochs["o:even"].begin());
}

TEST(CollectorChannelDelegate, NameValidation) {
  const std::string allowed100(100, 'a');
  struct Case {
    std::string name;
    bool valid;
  };
  // "abc" fails and "abcd" passes, so four characters is the minimum. 100 characters pass and 101
  // fail. Doubled dots, a trailing dot, a leading underscore and the empty name all fail.
  for (const auto& c :
       {Case{"abc", false}, Case{"ab..cd", false}, Case{"abcd.", false}, Case{"_abcd", false}, Case{"abcd", true},
        Case{"a.b.c.d", true}, Case{allowed100, true}, Case{allowed100 + "a", false}, Case{"", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BCCollectorChannelDelegate::validateLogName(c.name), c.valid);
  }
}
