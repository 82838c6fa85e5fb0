#pragma once
// What the telemetry's device record says about the machine. One interface for every source so
// that tests can answer with fixed facts; HostInformation::system() reads the real machine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The main screen in points and its backing scale factor (pixels per point).
struct ScreenInfo {
  double widthPoints = 0;
  double heightPoints = 0;
  double scale = 1;
};

class HostInformation {
 public:
  virtual ~HostInformation() = default;

  // The machine's model name (firmware product name, else the hardware architecture).
  virtual std::optional<std::string> machineModel() const = 0;
  // The machine's maker as its firmware names it; none when the firmware does not say.
  virtual std::optional<std::string> machineVendor() const = 0;
  // The operating system's name ("Linux").
  virtual std::string osName() const = 0;
  // The kernel's version as major.minor.patch; none when it cannot be read.
  virtual std::optional<std::string> osVersion() const = 0;
  // The exact build: the kernel release and the distribution's own name for itself.
  virtual std::optional<std::string> osBuild() const = 0;
  // The user's preferred languages as locale names ("zh_TW", "sr_RS@latin", "en"), most
  // preferred first; may be empty.
  virtual std::vector<std::string> preferredLanguages() const = 0;
  // The locale of the user's environment ("en_US.UTF-8", "C").
  virtual std::string currentLocaleName() const = 0;
  // Seconds east of UTC of the local time zone, now.
  virtual long timeZoneOffsetSeconds() const = 0;
  // The main screen, or none when there is no screen.
  virtual std::optional<ScreenInfo> mainScreen() const = 0;

  // The real machine: firmware identity files, uname, os-release, the locale environment, the C
  // library's time zone and the main-screen provider below.
  static std::shared_ptr<HostInformation> system();
};

// The desktop installs the function that answers the main screen; without one (or when it answers
// none) there is no screen.
void setMainScreenProvider(std::function<std::optional<ScreenInfo>()> provider);

}  // namespace platform
