#pragma once
// The store tests' log record, kept free of the test framework so that the store benchmarks
// save and load the same records the tests do (library beacon_testing).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCModelClasses.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/testing/records_samples.h"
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
  static std::shared_ptr<BCStoreTestLog> make(std::string payload, std::optional<platform::Date> time = std::nullopt) {
    registerClass();
    auto log = std::make_shared<BCStoreTestLog>();
    log->payload = std::move(payload);
    log->setType("storeTest");
    log->setTimestamp(time);
    log->setDevice(records_test::requiredDevice());
    return log;
  }

  std::string className() const override { return kClassName; }
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
  // The base log's JSON with the payload.
  BCJSONObject serializeToDictionary() const override;
};

inline std::string payloadOf(const BCLogPtr& log) {
  auto* t = dynamic_cast<BCStoreTestLog*>(log.get());
  return t ? t->payload : std::string();
}
