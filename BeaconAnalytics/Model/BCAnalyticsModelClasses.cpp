/*
 * Registers the analytics log classes and the event property set with the shared archive registry
 * under their class names, once per process.
 */
#include "BeaconAnalytics/Model/BCAnalyticsModelClasses.h"

#include <mutex>

#include "Beacon/Internals/Model/BCModelClasses.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "BeaconAnalytics/Model/BCStartSessionLog.h"

namespace BCAnalyticsModelClasses {

void registerAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The core model classes are registered first, inside the same once-only call.
    BCModelClasses::registerAll();
    auto& registry = platform::ArchiveRegistry::shared();
    registry.registerClass<BCLogWithNameAndProperties>("BCLogWithNameAndProperties");
    registry.registerClass<BCEventLog>("BCEventLog");
    registry.registerClass<BCEventProperties>("BCEventProperties");
    registry.registerClass<BCPageLog>("BCPageLog");
    registry.registerClass<BCStartSessionLog>("BCStartSessionLog");
  });
}

}  // namespace BCAnalyticsModelClasses
