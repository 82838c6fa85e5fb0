// Kestrix's entry point. Until the switcher lands it only reports which platform core pieces
// this build carries.
#include <cstdio>

#include "platform/app/app_identity.h"

int main() {
  const auto& id = platform::AppIdentity::main();
  std::printf("%s %s (build %s), bundle %s\n", id.name.c_str(), id.version.c_str(),
              id.build.c_str(), id.bundleIdentifier.c_str());
  return 0;
}
