/*
 * Builds fixed sample records for the record tests and the store benchmarks. requiredDevice sets
 * the eight required device fields, and fullDevice starts from it and adds every optional field.
 * The log builders stamp sampleTime and attach one of these devices. Every call creates new
 * objects, so a test can change its sample without affecting another test. The values are fixed,
 * so archives and JSON built from them are identical on every run, which the pinned fixtures
 * depend on.
 */
#pragma once
// Sample records shared by the record tests: filled the way the device tracker and the services
// fill them, at a fixed time.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCCustomPropertiesLog.h"
#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Model/BCLogWithProperties.h"
#include "Beacon/Internals/Model/BCTypedProperty.h"

namespace records_test {

// 2019-08-01T09:15:30.123Z
inline platform::Date sampleTime() { return platform::Date(std::chrono::milliseconds(1564650930123LL)); }

// A device with the eight required fields only.
inline std::shared_ptr<BCDevice> requiredDevice() {
  // Every setter gets a constant, so a record holding this device archives to the same bytes on
  // each run.
  auto device = std::make_shared<BCDevice>();
  device->setSdkName("beacon.macos");
  device->setSdkVersion("2.5.1");
  device->setOsName("Linux");
  device->setOsVersion("6.1.0");
  device->setLocale("en_US");
  device->setTimeZoneOffset(-300);
  device->setAppVersion("0.1.0");
  device->setAppBuild("1");
  return device;
}

// A device with every field, wrapper fields included.
inline std::shared_ptr<BCDevice> fullDevice() {
  // Starts from a new requiredDevice, so the eight required values here match requiredDevice
  // exactly.
  auto device = requiredDevice();
  device->setWrapperSdkVersion("1.2.3");
  // Like several samples here ("group/1", "a/b", "/home/a"), this value contains '/', so slashes
  // appear in the archive and the JSON.
  device->setWrapperSdkName("wrapper/sdk");
  device->setWrapperRuntimeVersion("9.0");
  device->setLiveUpdateReleaseLabel("v7");
  device->setLiveUpdateDeploymentKey("Staging");
  device->setLiveUpdatePackageHash("abc123");
  device->setModel("ThinkPad X1");
  device->setOemName("LENOVO");
  // This value has a ';', spaces and parentheses, so the build string goes into the fixtures with
  // punctuation in it.
  device->setOsBuild("6.1.0-18-amd64; Debian GNU/Linux 12 (bookworm)");
  device->setOsApiLevel(33);
  device->setScreenSize("1800x2880");
  device->setCarrierName("Carrier");
  device->setCarrierCountry("US");
  device->setAppNamespace("com.kestrix.app");
  return device;
}

// Besides the base fields, this log sets a session id, distribution group and user id, and it
// carries only the required device.
inline std::shared_ptr<BCAbstractLog> sampleLog() {
  auto log = std::make_shared<BCAbstractLog>();
  log->setType("startService");
  log->setTimestamp(sampleTime());
  log->setSid("6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F");
  log->setDistributionGroupId("group/1");
  log->setUserId("alice/bob");
  log->setDevice(requiredDevice());
  return log;
}

inline std::shared_ptr<BCLogWithProperties> sampleLogWithProperties() {
  auto log = std::make_shared<BCLogWithProperties>();
  log->setType("event");
  log->setTimestamp(sampleTime());
  log->setDevice(fullDevice());
  // Two string properties ride on a device that has every field set.
  log->setProperties(BCLogWithProperties::Properties{{"path", "/home/a"}, {"mode", "fast"}});
  return log;
}

inline std::shared_ptr<BCCustomPropertiesLog> sampleCustomPropertiesLog() {
  auto log = std::make_shared<BCCustomPropertiesLog>();
  log->setTimestamp(sampleTime());
  log->setDevice(requiredDevice());
  // One value of each kind: empty, bool, 64-bit integer, double, date and string. The explicit
  // std::int64_t fixes which integer type is stored.
  log->setProperties(BCCustomProperties::Properties{{"cleared", platform::Value()},
                                                    {"flag", platform::Value(true)},
                                                    {"count", platform::Value(std::int64_t{42})},
                                                    {"ratio", platform::Value(2.5)},
                                                    {"when", platform::Value(sampleTime())},
                                                    {"name", platform::Value("a/b")}});
  return log;
}

// A common-schema log with every extension and a data object.
inline std::shared_ptr<BCCommonSchemaLog> fullCommonSchemaLog() {
  auto log = std::make_shared<BCCommonSchemaLog>();
  log->setVer("3.0");
  log->setName("click");
  log->setTimestamp(sampleTime());
  log->setIKey("o:target");
  log->setFlags(1);
  log->setPopSample(50);
  log->setCV("never-written");
  auto ext = std::make_shared<BCCSExtensions>();
  auto metadata = std::make_shared<BCMetadataExtension>();
  // The metadata is a dictionary nested inside a dictionary.
  metadata->setMetadata(platform::ValueDictionary{
      {"f", platform::Value(platform::ValueDictionary{{"count", platform::Value(std::int64_t{4})}})}});
  ext->setMetadataExt(metadata);
  auto protocol = std::make_shared<BCProtocolExtension>();
  protocol->setTicketKeys(std::vector<std::string>{"key1", "key2"});
  protocol->setDevMake("LENOVO");
  protocol->setDevModel("ThinkPad X1");
  ext->setProtocolExt(protocol);
  auto user = std::make_shared<BCUserExtension>();
  user->setLocalId("c:alice");
  user->setLocale("en-US");
  ext->setUserExt(user);
  auto device = std::make_shared<BCDeviceExtension>();
  device->setLocalId("u:device");
  ext->setDeviceExt(device);
  auto os = std::make_shared<BCOSExtension>();
  os->setName("Linux");
  os->setVer("Version 6.1.0 (Build 6.1.0-18-amd64)");
  ext->setOsExt(os);
  auto app = std::make_shared<BCAppExtension>();
  app->setAppId("I:com.kestrix.app");
  app->setVer("0.1.0");
  app->setName("Kestrix");
  app->setLocale("en");
  app->setUserId("c:alice");
  ext->setAppExt(app);
  auto net = std::make_shared<BCNetExtension>();
  net->setProvider("Carrier");
  ext->setNetExt(net);
  auto sdk = std::make_shared<BCSDKExtension>();
  sdk->setLibVer("beacon.macos-2.5.1");
  sdk->setEpoch("E6C4A7B0-1111-4222-8333-944455556666");
  sdk->setSeq(7);
  sdk->setInstallId("a1b2c3d4-e5f6-4789-8abc-def012345678");
  ext->setSdkExt(sdk);
  auto loc = std::make_shared<BCLocExtension>();
  loc->setTz("-05:00");
  ext->setLocExt(loc);
  log->setExt(ext);
  auto data = std::make_shared<BCCSData>();
  // Entries are inserted in an order that is neither alphabetical nor base-first, so the fixture
  // shows the order in which the record writes them.
  data->setProperties(platform::ValueDictionary{
      {"c", platform::Value("third")},
      {"baseData", platform::Value(platform::ValueDictionary{{"x", platform::Value(std::int64_t{1})}})},
      {"a", platform::Value("fourth")},
      {"baseType", platform::Value("Custom")}});
  log->setData(data);
  return log;
}

}  // namespace records_test
