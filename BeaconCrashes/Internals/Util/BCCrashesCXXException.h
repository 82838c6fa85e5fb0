#pragma once
// C++ exception capture. Every throw compiled into the program passes through the program's own
// `__cxa_throw`, which, while the terminate handler below is installed, records the throw's call
// stack for its thread before handing the throw on. When an exception escapes, the terminate
// handler describes it (mangled type name, message, the throw-site frames) to the registered
// callbacks, then hands over to the terminate handler it replaced (or aborts).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Valid only during the callback; a callback that keeps anything must copy it.
struct BCCrashesCXXExceptionDetails {
  const void* exception;  // the holder of the current exception
  const char* typeName;   // mangled, or null
  const char* message;    // or null
  std::uint32_t frameCount;
  const std::uintptr_t* frames;  // innermost first, starting inside the throw site
};

using BCCrashesCXXExceptionCallback = void (*)(const BCCrashesCXXExceptionDetails* details);

class BCCrashesUncaughtCXXExceptionHandlerManager {
 public:
  // Appends the callback (duplicates allowed); installs the terminate handler on first use.
  static void addCXXExceptionHandler(BCCrashesCXXExceptionCallback callback);
  // Removes the first equal entry; puts the previous terminate handler back once none is left.
  static void removeCXXExceptionHandler(BCCrashesCXXExceptionCallback callback);
  static std::uint32_t countCXXExceptionHandler();
  // Whether throws are being recorded now.
  static bool isInstalled();
};

// The terminate handler itself.
[[noreturn]] void BCCrashesUncaughtCXXTerminateHandler();

// What an escaped C++ exception looks like to the uncaught-exception path: a name (the demangled
// type name), a reason (the message) and the throw-site call stack.
class BCCrashesCXXExceptionWrapperException {
 public:
  explicit BCCrashesCXXExceptionWrapperException(const BCCrashesCXXExceptionDetails* info);
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  std::vector<std::uint64_t> callStackReturnAddresses() const;
  const BCCrashesCXXExceptionDetails* info() const { return info_; }

 private:
  std::string name_, reason_;
  const BCCrashesCXXExceptionDetails* info_;
};

// The demangled form of a mangled type name; none when it does not demangle.
std::optional<std::string> BCCrashesDemangle(const char* mangled);

// ---- between the throw entry and the terminate handler ----
inline constexpr std::uint32_t kBCCrashesCXXMaxFrames = 128;
struct BCCrashesCXXThrowRecord {
  std::uintptr_t frames[kBCCrashesCXXMaxFrames];
  std::uint32_t count;
};
// This thread's record of its last recorded throw, or null.
BCCrashesCXXThrowRecord* BCCrashesCXXCurrentThrowRecord();
// Whether throws are recorded (the terminate handler is installed).
bool BCCrashesCXXRecordingEnabled();
