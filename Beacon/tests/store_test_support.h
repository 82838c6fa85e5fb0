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

#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/data/archive.h"

class BCStoreTestLog : public BCLog {
 public:
  static constexpr const char* kClassName = "BCStoreTestLog";
  std::string type = "test";
  std::optional<platform::Date> time;
  std::string payload;
  bool commonSchema = false;
  std::set<std::string> tokens;

  static void registerClass() {
    static std::once_flag once;
    std::call_once(once, [] {
      platform::ArchiveRegistry::shared().registerClass<BCStoreTestLog>(kClassName);
    });
  }
  static std::shared_ptr<BCStoreTestLog> make(std::string payload,
                                              std::optional<platform::Date> time = std::nullopt) {
    registerClass();
    auto log = std::make_shared<BCStoreTestLog>();
    log->payload = std::move(payload);
    log->time = time;
    return log;
  }

  std::string className() const override { return kClassName; }
  void encode(platform::KeyedArchiver& out) const override {
    out.encode("type", platform::Value(type));
    if (time) out.encode("timestamp", platform::Value(*time));
    out.encode("payload", platform::Value(payload));
  }
  void decode(platform::KeyedUnarchiver& in) override {
    type = in.decodeString("type").value_or("");
    time = in.decodeDate("timestamp");
    payload = in.decodeString("payload").value_or("");
  }
  std::optional<platform::Date> timestamp() const override { return time; }
  std::set<std::string> transmissionTargetTokens() const override { return tokens; }
  void addTransmissionTargetToken(const std::string& token) override { tokens.insert(token); }
  bool isCommonSchemaLog() const override { return commonSchema; }
  bool isValid() const override { return !type.empty() && time.has_value(); }
  platform::Value serializeToDictionary() const override {
    platform::Value v = platform::Value::dictionary();
    v["type"] = type;
    v["payload"] = payload;
    return v;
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
