#pragma once
// Shared by the log-store and upload tests: a small log record, and a fixture that points the
// telemetry directory at a fresh temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCModelClasses.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/tests/records_samples.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/data/archive.h"

// A log of the store tests: the base log with a payload of any size.
class BCStoreTestLog : public BCAbstractLog {
 public:
  static constexpr const char* kClassName = "BCStoreTestLog";
  std::string payload;

  static void registerClass() {
    static std::once_flag once;
    std::call_once(once, [] {
      BCModelClasses::registerAll();
      platform::ArchiveRegistry::shared().registerClass<BCStoreTestLog>(kClassName);
    });
  }
  static std::shared_ptr<BCStoreTestLog> make(std::string payload,
                                              std::optional<platform::Date> time = std::nullopt) {
    registerClass();
    auto log = std::make_shared<BCStoreTestLog>();
    log->payload = std::move(payload);
    log->setType("storeTest");
    log->setTimestamp(time);
    log->setDevice(records_test::requiredDevice());
    return log;
  }

  std::string className() const override { return kClassName; }
  void encode(platform::KeyedArchiver& out) const override {
    BCAbstractLog::encode(out);
    out.encode("payload", platform::Value(payload));
  }
  void decode(platform::KeyedUnarchiver& in) override {
    BCAbstractLog::decode(in);
    payload = in.decodeString("payload").value_or("");
  }
  BCJSONObject serializeToDictionary() const override {
    BCJSONObject json = BCAbstractLog::serializeToDictionary();
    json["payload"] = payload;
    return json;
  }
};

inline std::string payloadOf(const BCLogPtr& log) {
  auto* t = dynamic_cast<BCStoreTestLog*>(log.get());
  return t ? t->payload : std::string();
}

// Points $XDG_DATA_HOME at a fresh folder for the test and removes it afterwards.
class BCTelemetryDirectoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    BCUtility::resetBeaconDirectoryForTesting();
    BCStoreTestLog::registerClass();
    if (std::getenv("KX_TEST_VERBOSE")) BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    BCUtility::resetBeaconDirectoryForTesting();
  }
  std::filesystem::path storePath() const {
    return BCUtility::beaconDirectoryURL() / "Logs.sqlite";
  }
  std::filesystem::path root_;
};
