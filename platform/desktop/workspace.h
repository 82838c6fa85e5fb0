#pragma once
// The running applications (NSWorkspace, NSRunningApplication, the Process Manager): which run,
// which is in front, and the requests that change that.
//
// Callers use Workspace; a backend carries the requests out through ApplicationControl.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/image.h"

namespace platform {

class Desktop;

// NSApplicationActivationPolicy
enum class ActivationPolicy { Regular = 0, Accessory = 1, Prohibited = 2 };
// NSApplicationActivationOptions
inline constexpr unsigned NSApplicationActivateAllWindows = 1;
inline constexpr unsigned NSApplicationActivateIgnoringOtherApps = 2;

// What is known of an application when the desktop is built.
struct ApplicationInfo {
  pid_t pid = 0;
  std::string bundleIdentifier;
  std::string name;
  std::string bundlePath;  // the bundle's folder, e.g. "/Applications/Mail.app"
  Image icon;
  bool hidden = false;
  ActivationPolicy activationPolicy = ActivationPolicy::Regular;
  bool agent = false;  // the bundle declares itself a user-interface element (no Dock tile)
};

// The platform's running-application object: one per process, shared by everybody who asks.
class RunningApplication {
 public:
  pid_t processIdentifier() const { return info_.pid; }
  const std::string& bundleIdentifier() const { return info_.bundleIdentifier; }
  const std::string& localizedName() const { return info_.name; }
  const Image& icon() const { return info_.icon; }
  // The bundle's location as a path; empty when the application has no bundle.
  const std::string& bundleURL() const { return info_.bundlePath; }
  bool isHidden() const { return info_.hidden; }
  ActivationPolicy activationPolicy() const { return info_.activationPolicy; }
  bool isTerminated() const { return terminated_; }
  bool isActive() const;
  bool declaresAgent() const { return info_.agent; }

  bool activateWithOptions(unsigned options);
  bool hide();
  bool unhide();
  bool terminate();  // a polite request
  bool forceTerminate();

 private:
  friend class Desktop;
  RunningApplication(std::weak_ptr<Desktop> d, ApplicationInfo s) : desktop_(std::move(d)), info_(std::move(s)) {}
  std::weak_ptr<Desktop> desktop_;
  ApplicationInfo info_;
  bool terminated_ = false;
};
using RunningApplicationRef = std::shared_ptr<RunningApplication>;

// The Process Manager's name for a process.
struct ProcessSerialNumber {
  uint32_t highLongOfPSN = 0, lowLongOfPSN = 0;
};

class Workspace {
 public:
  virtual std::vector<RunningApplicationRef> runningApplications() const = 0;
  virtual RunningApplicationRef runningApplicationWithProcessIdentifier(pid_t pid) const = 0;
  virtual std::vector<RunningApplicationRef> runningApplicationsWithBundleIdentifier(const std::string& id) const = 0;
  virtual RunningApplicationRef frontmostApplication() const = 0;
  // Front-to-back order of running applications, most recently activated first.
  virtual std::vector<pid_t> applicationsInFrontToBackOrder() const = 0;
  // Asks the application to reopen: its minimised windows come back.
  virtual bool reopenApplication(pid_t pid) = 0;
  // Opens a file with the application that handles it (recorded; the file must exist).
  virtual bool openURL(const std::string& path) = 0;
  // Whether a web page opened on this desktop goes to the user's browser (a real session), or is
  // only recorded (a simulation).
  virtual bool opensWebPagesInBrowser() const = 0;
  virtual std::optional<ProcessSerialNumber> getProcessForPID(pid_t pid) const = 0;
  virtual bool setFrontProcessWithOptions(const ProcessSerialNumber& psn, unsigned options) = 0;
  virtual pid_t ownProcessIdentifier() const = 0;
  // For transcripts: the application's name; "pid N" when unknown, "no pid" below zero.
  virtual std::string nameOf(pid_t pid) const = 0;

 protected:
  ~Workspace() = default;
};

// What a backend does when an application is asked to change (false when the request could not
// be made).
class ApplicationControl {
 public:
  virtual bool activate(pid_t pid, bool allWindows) = 0;
  virtual bool hide(pid_t pid) = 0;
  virtual bool unhide(pid_t pid) = 0;
  virtual bool terminate(pid_t pid, bool force) = 0;
  // A real windowing system's session hands web pages to the user's browser.
  virtual bool opensWebPagesInBrowser() const { return true; }

 protected:
  ~ApplicationControl() = default;
};

}  // namespace platform
