// Dates of the telemetry: ISO 8601 UTC text with milliseconds, computed with UTC calendar
// arithmetic only, so neither the local zone nor the user's calendar can change the result.
#include <cstdio>

#include "Beacon/Internals/Util/BCUtility.h"

namespace {

constexpr std::size_t kLength = 24;  // yyyy-MM-ddTHH:mm:ss.SSSZ

// Reads `width` decimal digits at text[at]; false when any is not a digit.
bool readNumber(std::string_view text, std::size_t at, std::size_t width, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string BCISO8601DateFormatter::stringFromDate(BCDate date) const {
  using namespace std::chrono;
  // floor, not truncation toward zero, so dates before 1970 land in the right millisecond.
  auto ms = floor<milliseconds>(date);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> time{ms - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld.%03lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return buffer;
}

std::optional<BCDate> BCISO8601DateFormatter::dateFromString(std::string_view text) const {
  using namespace std::chrono;
  if (text.size() != kLength) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
      text[23] != 'Z') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, s, ms;
  if (!readNumber(text, 0, 4, y) || !readNumber(text, 5, 2, mo) || !readNumber(text, 8, 2, d) ||
      !readNumber(text, 11, 2, h) || !readNumber(text, 14, 2, mi) || !readNumber(text, 17, 2, s) ||
      !readNumber(text, 20, 3, ms)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Computed in milliseconds, then range-checked: the date type holds nanoseconds and covers
  // only the years 1677 to 2262, so text outside that span is refused rather than wrapped.
  sys_time<milliseconds> when = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  constexpr auto kMin = floor<milliseconds>(BCDate::min()) + milliseconds{1};
  constexpr auto kMax = floor<milliseconds>(BCDate::max());
  if (when < kMin || when > kMax) return std::nullopt;
  return time_point_cast<BCDate::duration>(when);
}

double BCUtility::nowInMilliseconds() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

const BCISO8601DateFormatter& BCUtility::ISO8601DateFormatter() {
  // Stateless and initialised under the language's once-guard: safe from any thread.
  // Never destroyed: the telemetry's threads still format dates while static objects go at exit.
  static const auto* const formatter = new BCISO8601DateFormatter();
  return *formatter;
}

std::string BCUtility::dateToISO8601(BCDate date) { return ISO8601DateFormatter().stringFromDate(date); }

std::optional<BCDate> BCUtility::dateFromISO8601(std::string_view text) {
  return ISO8601DateFormatter().dateFromString(text);
}
