#pragma once
// Number settings as the panel uses them, range-checked at the moment they are read: a stored
// value outside its range (a negative icon spacing, a spacing of 1e308, a transparency of 7) is
// replaced by the setting's default, with a warning on standard error the first time that value
// is met. An absent key reads as `absent`, as the setting's readers have always taken it.

#include <string_view>

struct NumberSettingRange {
  std::string_view key;
  double min, max;
  double fallback;  // the setting's default, used for a value out of range
  double absent;    // what an absent key reads as
};

double numberSettingInRange(const NumberSettingRange& range);

// The ranges of the panel's number settings.
namespace setting_ranges {
extern const NumberSettingRange IconSpacing;           // 0 to 100 points, default 20, absent 0
extern const NumberSettingRange WindowTransparecy;     // 0 to 1, default 0.9, absent 1
extern const NumberSettingRange SelectionBorderWidth;  // 0 to 20 points, default 2.5, absent 0
extern const NumberSettingRange WindowBorderWidth;     // 0 to 20 points, default 3, absent 0
}  // namespace setting_ranges
