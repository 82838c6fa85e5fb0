/*
 * Describes the wrapper exception record's three optional fields and registers the crash service's
 * record classes with the archive registry, once per process. Each shown class is registered under
 * the same name its className() returns.
 */
#include "BeaconCrashes/Model/BCWrapperException.h"

#include <mutex>

#include "Beacon/Internals/Model/BCModelClasses.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCWrapperException> BCWrapperException::fields() {
  static constexpr BCField<BCWrapperException> kFields[] = {
      BCFieldOf<&BCWrapperException::modelException>("modelException"),
      BCFieldOf<&BCWrapperException::processId>("processId"),
      // Held as they are, never sent: the record is only ever read locally.
      BCFieldOf<&BCWrapperException::exceptionData, BCJSONForm::Binary>("exceptionData"),
  };
  return kFields;
}

// There is no base record here, so the JSON starts from an empty object.
BCJSONObject BCWrapperException::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

void BCWrapperException::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCWrapperException::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

namespace BCCrashesModelClasses {

void registerAll() {
  static std::once_flag once;
  // call_once runs the lambda a single time even when several threads call at once; the others
  // wait until it has returned. The core classes are registered before the crash service's own.
  // Because repeat calls do nothing, a later registerClass under the same name, as the crash test
  // child makes for BCAppleErrorLog, is not undone by calling registerAll again.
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
