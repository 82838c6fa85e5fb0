/*
 * Automatic page tracking. activateCategory installs viewWillAppear as the appear hook. That hook
 * turns the controller's class name into a page name and either tracks it at once or, while the
 * service is unavailable, stores it as the one missed name. The getter, the clearing take and the
 * setter all share that name under one mutex.
 */
#include "BeaconAnalytics/BCAnalyticsCategory.h"

#include <mutex>

#include "BeaconAnalytics/BCAnalytics.h"

namespace {
constexpr const char* kSuffix = "ViewController";
constexpr std::size_t kSuffixLength = 14;
// Read and written on the main thread; the lock keeps a stray caller safe all the same.
std::mutex missedMutex;
// Holds at most one name: each page missed while the service is unavailable replaces the one
// before.
std::optional<std::string> missedName;
}  // namespace

void BCAnalyticsCategory::activateCategory() {
  platform::ViewController::installAppearHook(&BCAnalyticsCategory::viewWillAppear);
}

std::optional<std::string> BCAnalyticsCategory::missedPageViewName() {
  std::lock_guard<std::mutex> lock(missedMutex);
  return missedName;
}

std::optional<std::string> BCAnalyticsCategory::takeMissedPageViewName() {
  std::lock_guard<std::mutex> lock(missedMutex);
  auto name = std::move(missedName);
  // A moved-from optional stays engaged, so this reset is what leaves the caller after this one
  // with no name.
  missedName.reset();
  return name;
}

void BCAnalyticsCategory::setMissedPageViewName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(missedMutex);
  missedName = std::move(name);
}

std::optional<std::string> BCAnalyticsCategory::pageNameForClassName(const std::string& className) {
  for (const char* excluded : {"NSTabViewController", "NSSplitViewController", "NSPageController"})
    if (className == excluded) return std::nullopt;
  // Keeps what follows the last dot, or the whole name when there is none: "App.Home" gives
  // "Home".
  std::string name = className.substr(className.rfind('.') == std::string::npos ? 0 : className.rfind('.') + 1);
  // The strict ">" leaves a name that is only the suffix untouched, while "HomeViewController" (18
  // characters) loses its last 14 to give "Home".
  if (name.size() > kSuffixLength && name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0)
    name.erase(name.size() - kSuffixLength);
  return name;
}

void BCAnalyticsCategory::viewWillAppear(platform::ViewController& controller) {
  if (!BCAnalytics::classIsAutoPageTrackingEnabled()) return;
  auto name = pageNameForClassName(controller.className());
  if (!name) return;
  if (BCAnalytics::sharedInstance()->isAvailable()) {
    // Tracking now makes an earlier missed page stale, so it is dropped and never tracked later.
    setMissedPageViewName(std::nullopt);
    BCAnalytics::trackPage(*name);
  } else {
    setMissedPageViewName(*name);
  }
}
