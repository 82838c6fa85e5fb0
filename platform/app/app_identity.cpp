/*
 * Builds the process's identity once from the build-time macros, copies those values into the
 * information dictionary under their bundle keys, and records the executable's path from the
 * /proc/self/exe link. main() and setMain() share one heap object made on first use. setMain()
 * assigns into that object in place, so references already taken from main() see the new identity.
 */
#include "platform/app/app_identity.h"

#include "platform/build_info.h"

#include <filesystem>
#include <system_error>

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
             {"CFBundleVersion", id.build},
             {"CFBundleExecutable", id.name}};
  std::error_code ec;
  // If the link cannot be read (no /proc, say), executablePath stays empty and nothing fails.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) id.executablePath = exe.string();
  return id;
}

AppIdentity& current() {
  // Never destroyed: other threads still name the program's folders while static objects go at
  // exit.
  static AppIdentity* const identity = new AppIdentity(buildTimeIdentity());
  return *identity;
}

}  // namespace

const AppIdentity& AppIdentity::main() { return current(); }

std::string AppIdentity::infoString(const std::string& key) const {
  auto it = info.find(key);
  return it == info.end() ? std::string() : it->second;
}

void AppIdentity::setMain(AppIdentity identity) { current() = std::move(identity); }

}  // namespace platform
