#pragma once
// Sets environment variables for one test and puts the old values back when it goes, so a test
// that changes TZ, HOME or a telemetry switch never leaks it into the next test.

#include <stdlib.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>

namespace kx_test {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // A null value removes the variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    ::tzset();
  }

  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::tzset();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kx_test
