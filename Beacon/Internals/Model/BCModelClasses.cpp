/*
 * Registers each model record class with the shared archive registry under a class name, so that
 * unarchiving can rebuild a stored object as its own concrete type.
 */
#include "Beacon/Internals/Model/BCModelClasses.h"

#include <mutex>

#include "Beacon/Internals/Model/BCAuthTokenInfo.h"
#include "Beacon/Internals/Model/BCHistoryInfo.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCCustomPropertiesLog.h"
#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Model/BCLogWithProperties.h"
#include "Beacon/Internals/Model/BCTypedProperty.h"

namespace BCModelClasses {

void registerAll() {
  static std::once_flag once;
  // call_once runs the lambda a single time even when several threads call registerAll at once. A
  // concurrent caller waits until the first call finishes, so no caller returns before every class
  // is registered; later calls return at once.
  std::call_once(once, [] {
    auto& registry = platform::ArchiveRegistry::shared();
    // Each string is the name the registry maps to its class and should match what the record's
    // className() returns, as it does for BCLogWithProperties.
    registry.registerClass<BCAbstractLog>("BCAbstractLog");
    registry.registerClass<BCLogWithProperties>("BCLogWithProperties");
    registry.registerClass<BCWrapperSdk>("BCWrapperSdk");
    registry.registerClass<BCDevice>("BCDevice");
    registry.registerClass<BCTypedProperty>("BCTypedProperty");
    // The base typed property and each of its subclasses are registered separately, each under its
    // own name.
    registry.registerClass<BCStringTypedProperty>("BCStringTypedProperty");
    registry.registerClass<BCBooleanTypedProperty>("BCBooleanTypedProperty");
    registry.registerClass<BCLongTypedProperty>("BCLongTypedProperty");
    registry.registerClass<BCDoubleTypedProperty>("BCDoubleTypedProperty");
    registry.registerClass<BCDateTimeTypedProperty>("BCDateTimeTypedProperty");
    registry.registerClass<BCCommonSchemaLog>("BCCommonSchemaLog");
    registry.registerClass<BCCSExtensions>("BCCSExtensions");
    registry.registerClass<BCMetadataExtension>("BCMetadataExtension");
    registry.registerClass<BCProtocolExtension>("BCProtocolExtension");
    registry.registerClass<BCUserExtension>("BCUserExtension");
    registry.registerClass<BCDeviceExtension>("BCDeviceExtension");
    registry.registerClass<BCOSExtension>("BCOSExtension");
    registry.registerClass<BCAppExtension>("BCAppExtension");
    registry.registerClass<BCNetExtension>("BCNetExtension");
    registry.registerClass<BCSDKExtension>("BCSDKExtension");
    registry.registerClass<BCLocExtension>("BCLocExtension");
    registry.registerClass<BCCSData>("BCCSData");
    registry.registerClass<BCCustomPropertiesLog>("BCCustomPropertiesLog");
    // The history info base and each of its three kinds likewise get an entry of their own.
    registry.registerClass<BCHistoryInfo>("BCHistoryInfo");
    registry.registerClass<BCSessionHistoryInfo>("BCSessionHistoryInfo");
    registry.registerClass<BCUserIdHistoryInfo>("BCUserIdHistoryInfo");
    registry.registerClass<BCDeviceHistoryInfo>("BCDeviceHistoryInfo");
    registry.registerClass<BCAuthTokenInfo>("BCAuthTokenInfo");
  });
}

}  // namespace BCModelClasses
