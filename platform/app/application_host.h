#pragma once
// What the telemetry needs to know about the host application: whether the calling thread is
// the main thread, whether the application is hidden, its delegate, and how to open a URL in
// the user's browser. The desktop and the shell install their answers; until then the defaults
// tell the truth about the process (the main thread is the process's first thread; not hidden;
// no delegate; opening URLs is refused).

#include <functional>
#include <memory>
#include <string>

namespace platform {

class ApplicationHost {
 public:
  using MainThreadProbe = std::function<bool()>;
  using HiddenProbe = std::function<bool()>;
  using UrlOpener = std::function<void(const std::string& url, std::function<void(bool)> done)>;

  // Whether the calling thread is the main thread (the installed probe, e.g. the main run loop's
  // own test, else "the thread whose id is the process id").
  static bool isMainThread();
  static void setMainThreadProbe(MainThreadProbe probe);  // empty restores the default

  static bool isHidden();
  static void setHiddenProbe(HiddenProbe probe);

  // The application's delegate, opaque here (the shell's application delegate).
  static std::shared_ptr<void> delegate();
  static void setDelegate(std::weak_ptr<void> delegate);

  // Asks the installed opener to open the URL; answers false to `done` when none is installed.
  static void openUrl(const std::string& url, std::function<void(bool)> done);
  static void setUrlOpener(UrlOpener opener);

  // Whether a host application was installed (setInstalled by the shell at launch).
  static bool isInstalled();
  static void setInstalled(bool installed);

  // Back to the defaults (tests).
  static void reset();
};

}  // namespace platform
