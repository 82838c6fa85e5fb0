#pragma once
// Shared by the log-store benchmarks: a plain log record and a private telemetry directory.

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Model/BCModelClasses.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/Internals/Util/BCUtility.h"

// A typical event-sized log: the base log with a device and a payload.
class BenchLog : public BCAbstractLog {
 public:
  std::string payload;
  static void registerClass() {
    static std::once_flag once;
    std::call_once(once, [] {
      BCModelClasses::registerAll();
      platform::ArchiveRegistry::shared().registerClass<BenchLog>("BenchLog");
    });
  }
  std::string className() const override { return "BenchLog"; }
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

inline std::shared_ptr<BenchLog> benchLog(std::size_t payloadBytes = 200) {
  BenchLog::registerClass();
  auto device = std::make_shared<BCDevice>();
  device->setSdkName("beacon.macos");
  device->setSdkVersion("2.5.1");
  device->setOsName("Linux");
  device->setOsVersion("6.1.0");
  device->setLocale("en_US");
  device->setTimeZoneOffset(0);
  device->setAppVersion("0.1.0");
  device->setAppBuild("1");
  auto log = std::make_shared<BenchLog>();
  log->setType("event");
  log->setTimestamp(platform::Date(std::chrono::seconds(1700000000)));
  log->setSid("5A1B2C3D-0000-4000-8000-000000000001");
  log->setDevice(device);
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
