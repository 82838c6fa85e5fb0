#include "platform/app/app_identity.h"

#include "platform/build_info.h"

namespace platform {
namespace {

AppIdentity buildTimeIdentity() {
  AppIdentity id;
  id.bundleIdentifier = KX_BUNDLE_IDENTIFIER;
  id.name = KX_BUNDLE_NAME;
  id.version = KX_BUNDLE_VERSION;
  id.build = KX_BUNDLE_BUILD;
  id.info = {{"CFBundleIdentifier", id.bundleIdentifier},
             {"CFBundleName", id.name},
             {"CFBundleShortVersionString", id.version},
             {"CFBundleVersion", id.build}};
  return id;
}

AppIdentity& current() {
  static AppIdentity identity = buildTimeIdentity();
  return identity;
}

}  // namespace

const AppIdentity& AppIdentity::main() { return current(); }

void AppIdentity::setMain(AppIdentity identity) { current() = std::move(identity); }

}  // namespace platform
