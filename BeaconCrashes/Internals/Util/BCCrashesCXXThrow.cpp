// The program's own entry for every C++ throw compiled into it. Kept apart from <cxxabi.h>, whose
// declaration of the same entry differs from the compiler's own.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "BeaconCrashes/Internals/Util/BCCrashesCXXException.h"

namespace {

using ThrowFunction = void (*)(void*, void*, void (*)(void*));

ThrowFunction nextThrow = nullptr;
const void* objcEhtypeVtable = nullptr;
pthread_key_t recordKey;
std::once_flag lookupOnce;

void lookUp() {
  std::call_once(lookupOnce, [] {
    nextThrow = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    objcEhtypeVtable = dlsym(RTLD_DEFAULT, "objc_ehtype_vtable");
    pthread_key_create(&recordKey, free);
    // backtrace() loads the unwinder on its first call; do that now, not inside a throw.
    void* warm[2];
    backtrace(warm, 2);
  });
}

// Early, before any thread throws: the lookup then costs nothing on the throw path.
__attribute__((constructor)) void lookUpEarly() { lookUp(); }

bool isObjectiveCException(const void* type) {
  if (type == nullptr || objcEhtypeVtable == nullptr) return false;
  const auto firstWord = *reinterpret_cast<const std::uintptr_t*>(type);
  return firstWord == reinterpret_cast<std::uintptr_t>(objcEhtypeVtable) + 16;
}

__attribute__((noinline)) void recordThrow() {
  auto* record = static_cast<BCCrashesCXXThrowRecord*>(pthread_getspecific(recordKey));
  if (record == nullptr) {
    record = static_cast<BCCrashesCXXThrowRecord*>(calloc(1, sizeof(BCCrashesCXXThrowRecord)));
    if (record == nullptr) return;
    pthread_setspecific(recordKey, record);
  }
  // Frame 0 is this function; the throw entry is frame 1, the throw site frame 2. The record
  // starts at the throw entry, so that its second frame onwards is the throw site's stack.
  void* frames[kBCCrashesCXXMaxFrames + 1];
  const int count = backtrace(frames, kBCCrashesCXXMaxFrames + 1);
  record->count = count > 1 ? static_cast<std::uint32_t>(count - 1) : 0;
  for (std::uint32_t i = 0; i < record->count; ++i) record->frames[i] = reinterpret_cast<std::uintptr_t>(frames[i + 1]);
}

}  // namespace

BCCrashesCXXThrowRecord* BCCrashesCXXCurrentThrowRecord() {
  lookUp();
  return static_cast<BCCrashesCXXThrowRecord*>(pthread_getspecific(recordKey));
}

// The compiler declares the entry with an untyped type-information pointer; the same here.
extern "C" [[noreturn]] void __cxa_throw(void* thrownObject, void* type, void (*destructor)(void*)) {
  lookUp();
  if (!isObjectiveCException(type) && BCCrashesCXXRecordingEnabled()) recordThrow();
  if (nextThrow == nullptr) abort();
  nextThrow(thrownObject, type, destructor);
  __builtin_unreachable();
}
