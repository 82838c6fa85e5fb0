// Linked into every test program: before main() runs, point HOME and the XDG folders at a fresh
// temporary folder, so no test can read or change the real user's settings, data or caches
// (the standard settings store, the telemetry directory, the secret store all live there), and
// with no X display of the user's.
// The folder is removed after everything else, exit handlers included, has finished.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class IsolatedHome {
 public:
  IsolatedHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrix-test-home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // nothing safe to fall back to
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    setFolder("XDG_CONFIG_HOME", ".config");
    setFolder("XDG_DATA_HOME", ".local/share");
    setFolder("XDG_CACHE_HOME", ".cache");
    // The per-session runtime folder holds the program's one-copy lock: tests of different
    // processes must not see each other's running copies.
    setFolder("XDG_RUNTIME_DIR", "runtime");
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    // No test reaches the user's X session: kestrix runs there when it has a display. Tests that need
    // one start their own X server and point DISPLAY at it.
    ::unsetenv("DISPLAY");
  }
  ~IsolatedHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  void setFolder(const char* variable, const char* relative) { ::setenv(variable, (root_ / relative).c_str(), 1); }
  std::filesystem::path root_;
};

// Constructed before any test's static state, so destroyed after all of it.
__attribute__((init_priority(101))) IsolatedHome isolatedHome;

}  // namespace
