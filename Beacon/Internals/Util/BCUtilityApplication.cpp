// The host application and the build environment, as the telemetry sees them.
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/app_identity.h"
#include "platform/app/application_host.h"

bool BCUtility::sharedApp() { return platform::ApplicationHost::isInstalled(); }

std::shared_ptr<void> BCUtility::sharedAppDelegate() { return platform::ApplicationHost::delegate(); }

long BCUtility::sharedAppState() {
  if (!platform::ApplicationHost::isMainThread()) return BCApplicationStateUnknown;
  return platform::ApplicationHost::isHidden() ? BCApplicationStateBackground : BCApplicationStateActive;
}

long BCUtility::applicationState() {
  // An application extension cannot ask its host for the state.
  if (platform::AppIdentity::main().executablePath.find(".appex/") != std::string::npos) {
    return BCApplicationStateUnknown;
  }
  return sharedAppState();
}

void BCUtility::sharedAppOpenUrl(const std::string& url, const std::map<std::string, std::string>& /*options*/,
                                 std::function<void(bool)> completion) {
  platform::ApplicationHost::openUrl(url, std::move(completion));
}

long BCUtility::currentAppEnvironment() { return BCEnvironmentOther; }

// There are no provisioning profiles or store receipts on this platform.
bool BCUtility::hasEmbeddedMobileProvision() { return false; }

bool BCUtility::isAppStoreReceiptSandbox() { return false; }
