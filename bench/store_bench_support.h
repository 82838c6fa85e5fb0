#pragma once
// Shared by the log-store benchmarks: a plain log record and a private telemetry directory.

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/Internals/Util/BCUtility.h"

class BenchLog : public BCLog {
 public:
  std::string payload;
  platform::Date time{std::chrono::seconds(1700000000)};
  static void registerClass() {
    static std::once_flag once;
    std::call_once(once, [] { platform::ArchiveRegistry::shared().registerClass<BenchLog>("BenchLog"); });
  }
  std::string className() const override { return "BenchLog"; }
  void encode(platform::KeyedArchiver& out) const override {
    out.encode("type", platform::Value("event"));
    out.encode("timestamp", platform::Value(time));
    out.encode("payload", platform::Value(payload));
  }
  void decode(platform::KeyedUnarchiver& in) override {
    payload = in.decodeString("payload").value_or("");
    time = in.decodeDate("timestamp").value_or(time);
  }
  std::optional<platform::Date> timestamp() const override { return time; }
  std::set<std::string> transmissionTargetTokens() const override { return {}; }
  void addTransmissionTargetToken(const std::string&) override {}
  bool isValid() const override { return true; }
  platform::Value serializeToDictionary() const override {
    platform::Value v = platform::Value::dictionary();
    v["type"] = "event";
    v["timestamp"] = time;
    v["payload"] = payload;
    return v;
  }
};

inline std::shared_ptr<BenchLog> benchLog(std::size_t payloadBytes = 400) {
  BenchLog::registerClass();
  auto log = std::make_shared<BenchLog>();
  log->payload = std::string(payloadBytes, 'e');
  return log;
}

// A fresh telemetry directory under /tmp for one benchmark; removed at the end.
struct BenchDirectory {
  BenchDirectory() {
    char pattern[] = "/tmp/kx-store-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    BCUtility::resetBeaconDirectoryForTesting();
  }
  ~BenchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};
