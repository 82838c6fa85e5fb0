#include "BeaconCrashes/Model/BCWrapperException.h"

#include <mutex>

#include "Beacon/Internals/Model/BCModelClasses.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "platform/data/json.h"

BCJSONObject BCWrapperException::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  if (modelException) json["modelException"] = modelException->serializeToDictionary();
  if (processId) json["processId"] = *processId;
  // Held as they are, never sent: the map is only ever read locally.
  if (exceptionData) json["exceptionData"] = BCJSONObject::binary(*exceptionData);
  return json;
}

void BCWrapperException::encode(platform::KeyedArchiver& out) const {
  out.encode("modelException", modelException);
  out.encode("exceptionData", exceptionData);
  out.encode("processId", processId);
}

void BCWrapperException::decode(platform::KeyedUnarchiver& in) {
  modelException = in.decodeObject<BCException>("modelException");
  exceptionData = in.decodeBytes("exceptionData");
  processId = in.decodeInt64("processId");
}

namespace BCCrashesModelClasses {

void registerAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    BCModelClasses::registerAll();
    auto& registry = platform::ArchiveRegistry::shared();
    registry.registerClass<BCStackFrame>("BCStackFrame");
    registry.registerClass<BCException>("BCException");
    registry.registerClass<BCThread>("BCThread");
    registry.registerClass<BCBinary>("BCBinary");
    registry.registerClass<BCAbstractErrorLog>("BCAbstractErrorLog");
    registry.registerClass<BCAppleErrorLog>("BCAppleErrorLog");
    registry.registerClass<BCHandledErrorLog>("BCHandledErrorLog");
    registry.registerClass<BCErrorAttachmentLog>("BCErrorAttachmentLog");
    registry.registerClass<BCWrapperException>("BCWrapperException");
  });
}

}  // namespace BCCrashesModelClasses
