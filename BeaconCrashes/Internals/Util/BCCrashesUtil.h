#pragma once
// The crash service's three directories under the telemetry directory, each created on the first
// call that names it.

#include <string>

class BCCrashesUtil {
 public:
  static std::string crashesDir();            // "crashes": report files and the analyzer marker
  static std::string logBufferDir();          // "crasheslogbuffer": the crash-time log buffer
  static std::string wrapperExceptionsDir();  // "crasheswrapperexceptions"
  // The next call of each creates its directory again.
  static void resetDirectory();
};
