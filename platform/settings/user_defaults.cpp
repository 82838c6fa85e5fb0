/*
 * userDefaults answers the store installed by the newest live ScopedUserDefaults, else
 * Settings::standard(). Each scope restores its predecessor, so scopes must end in reverse order.
 */
#include "platform/settings/user_defaults.h"

#include <atomic>

namespace {
std::atomic<platform::Settings*> gInstalled{nullptr};
}

platform::Settings& userDefaults() {
  if (platform::Settings* s = gInstalled.load(std::memory_order_acquire)) return *s;
  return platform::Settings::standard();
}

ScopedUserDefaults::ScopedUserDefaults(platform::Settings& store)
    : previous_(gInstalled.exchange(&store, std::memory_order_acq_rel)) {}

ScopedUserDefaults::~ScopedUserDefaults() { gInstalled.store(previous_, std::memory_order_release); }
