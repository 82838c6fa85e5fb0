// The program's own entry for every C++ throw compiled into it. Kept apart from <cxxabi.h>, whose
// declaration of the same entry differs from the compiler's own.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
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

__attribute__((noinline)) void recordThrow(const void* throwSite) {
  auto* record = static_cast<BCCrashesCXXThrowRecord*>(pthread_getspecific(recordKey));
  if (record == nullptr) {
    record = static_cast<BCCrashesCXXThrowRecord*>(calloc(1, sizeof(BCCrashesCXXThrowRecord)));
    if (record == nullptr) return;
    pthread_setspecific(recordKey, record);
  }
  // The record starts at the throw entry, so that its second frame onwards is the throw site's
  // stack. Where the throw site sits in the capture depends on who stands between (a sanitizer's
  // capture adds a frame of its own), so it is looked for; frame 2 when it is not found.
  constexpr int kRoom = 8;
  void* frames[kBCCrashesCXXMaxFrames + kRoom];
  const int count = backtrace(frames, kBCCrashesCXXMaxFrames + kRoom);
  int start = 1;
  for (int i = 1; i < kRoom && i < count; ++i)
    if (frames[i] == throwSite) {
      start = i - 1;
      break;
    }
  const int kept = count > start ? std::min<int>(count - start, kBCCrashesCXXMaxFrames) : 0;
  record->count = static_cast<std::uint32_t>(kept);
  for (int i = 0; i < kept; ++i) record->frames[i] = reinterpret_cast<std::uintptr_t>(frames[start + i]);
}

}  // namespace

BCCrashesCXXThrowRecord* BCCrashesCXXCurrentThrowRecord() {
  lookUp();
  return static_cast<BCCrashesCXXThrowRecord*>(pthread_getspecific(recordKey));
}

// The compiler declares the entry with an untyped type-information pointer; the same here.
extern "C" [[noreturn]] void __cxa_throw(void* thrownObject, void* type, void (*destructor)(void*)) {
  lookUp();
  if (!isObjectiveCException(type) && BCCrashesCXXRecordingEnabled()) recordThrow(__builtin_return_address(0));
  if (nextThrow == nullptr) abort();
  nextThrow(thrownObject, type, destructor);
  __builtin_unreachable();
}
