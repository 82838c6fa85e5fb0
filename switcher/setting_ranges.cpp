/*
 * Defines the panel's number-setting ranges and reads settings through them. An absent key gives
 * `absent`, an in-range value passes through, and any other value gives `fallback`.
 */
#include "switcher/setting_ranges.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

namespace setting_ranges {
const NumberSettingRange IconSpacing{keys::IconSpacing, 0, 100, 20, 0};
const NumberSettingRange WindowTransparecy{keys::WindowTransparecy, 0, 1, 0.9, 1};
const NumberSettingRange SelectionBorderWidth{keys::SelectionBorderWidth, 0, 20, 2.5, 0};
const NumberSettingRange WindowBorderWidth{keys::WindowBorderWidth, 0, 20, 3, 0};
}  // namespace setting_ranges

double numberSettingInRange(const NumberSettingRange& range) {
  const auto& defaults = userDefaults();
  if (!defaults.containsKey(range.key)) return range.absent;
  const double value = defaults.doubleForKey(range.key);
  if (value >= range.min && value <= range.max) return value;  // NaN fails both
  // Settings are read at every use; one warning per key and value is enough.
  static std::mutex mutex;
  static std::set<std::pair<std::string, double>> warned;
  std::lock_guard<std::mutex> lock(mutex);
  // emplace's second is true only the first time a key and value pair is seen. So an IconSpacing
  // of -5 read ten times warns once, but a later -6 warns again. The mutex guards the set when
  // reads come from several threads.
  if (warned.emplace(std::string(range.key), value).second)
    std::fprintf(stderr, "kestrix: warning: setting %.*s is %g, outside %g to %g; using %g\n",
                 static_cast<int>(range.key.size()), range.key.data(), value, range.min, range.max, range.fallback);
  return range.fallback;
}
