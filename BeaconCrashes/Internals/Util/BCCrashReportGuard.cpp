/*
 * Counts, per report path, the launches that died while working on it. take() reads the marker's
 * count and writes it plus one before the work, finish() removes the marker, putDown() restores
 * the count read before marking, and close() restores every hold and refuses later takes. held_
 * maps each held path to that earlier count, all under mutex_. For example, a marker of 1 becomes
 * 2 on take; if the process is killed, the next launch reads 2, which is at least
 * kDecodingAttempts, and gets KeepAside.
 */
#include "BeaconCrashes/Internals/Util/BCCrashReportGuard.h"

#include <filesystem>

#include "BeaconCrashes/Internals/Util/BCCrashReportFiles.h"

namespace fs = std::filesystem;

BCCrashReportGuard::Take BCCrashReportGuard::take(const std::string& report) {
  std::lock_guard hold(mutex_);
  if (closed_) return Take::Closed;
  // A second take by this launch writes no marker, so one launch counts only once.
  if (held_.count(report) != 0) return Take::Held;
  const int before = BCCrashReportFiles::unfinishedDecodings(report);
  if (before >= BCCrashReportFiles::kDecodingAttempts) return Take::KeepAside;
  if (!BCCrashReportFiles::markDecoding(report, before)) {
    // A marker made but left empty (the space ran out after its creation) would count one launch
    // at the next: none is left where there was none.
    if (std::error_code ec;
        before == 0 && fs::is_regular_file(fs::symlink_status(BCCrashReportFiles::markerOf(report), ec)))
      BCCrashReportFiles::unmarkDecoding(report);
    return Take::Unmarkable;
  }
  // Kept so putDown and close can write back exactly the count found before this launch.
  held_[report] = before;
  return Take::Held;
}

void BCCrashReportGuard::finish(const std::string& report) {
  std::lock_guard hold(mutex_);
  held_.erase(report);
  // The marker goes even for a report this guard does not hold.
  BCCrashReportFiles::unmarkDecoding(report);
}

namespace {

// With before 0 the marker is removed. Otherwise markDecoding writes (before - 1) + 1, which is
// before again.
void setBack(const std::string& report, int before) {
  if (before == 0)
    BCCrashReportFiles::unmarkDecoding(report);
  else
    BCCrashReportFiles::markDecoding(report, before - 1);
}

}  // namespace

void BCCrashReportGuard::putDown(const std::string& report) {
  std::lock_guard hold(mutex_);
  const auto found = held_.find(report);
  if (found == held_.end()) return;
  setBack(report, found->second);
  held_.erase(found);
}

void BCCrashReportGuard::close() {
  std::lock_guard hold(mutex_);
  closed_ = true;
  // A shutdown leaves each held report's count as it found it, so stopping is not counted as a
  // crash.
  for (const auto& [report, before] : held_) setBack(report, before);
  held_.clear();
}

void BCCrashReportGuard::forgetAll() {
  std::lock_guard hold(mutex_);
  // Only the holds go and the markers stay on disk, so each report still counts this launch at the
  // next one.
  held_.clear();
}

bool BCCrashReportGuard::holds(const std::string& report) {
  std::lock_guard hold(mutex_);
  return held_.count(report) != 0;
}
