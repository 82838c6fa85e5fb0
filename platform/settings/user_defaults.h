#pragma once
// The settings store the switcher and the shell read at the moment of use: the platform's
// standard store, or another store installed for a scope (tests, a program run on its own file).

#include "platform/settings/settings.h"

platform::Settings& userDefaults();

// Makes `store` the one userDefaults() answers until the scope ends.
class ScopedUserDefaults {
 public:
  explicit ScopedUserDefaults(platform::Settings& store);
  ~ScopedUserDefaults();
  ScopedUserDefaults(const ScopedUserDefaults&) = delete;
  ScopedUserDefaults& operator=(const ScopedUserDefaults&) = delete;

 private:
  platform::Settings* previous_;
};
