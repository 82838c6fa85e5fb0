#pragma once
// The guard that keeps a report that ends the process reading it from ending every launch. It spans
// one launch's whole work on a report file in "crashes": reading, decoding, turning it into a
// crash log, the delegate's filter, and the store's save of the log. Before that work begins, the
// marker beside the report ("<report>.analyzer") counts one more launch holding it; the launch that
// finishes with the report (stored and deleted, kept aside, declined) removes the marker, and one
// that puts the report down unfinished without any fault (the user has not answered yet, the store
// refused the log) sets the count back to what it was. A count that reaches kDecodingAttempts
// therefore means that many launches ended while holding the report: it is kept aside unread.
//
// A marker that cannot be written (a full disk, a read-only folder) would leave the report
// unguarded: such a report is not taken in this launch, and waits untouched for one that can
// write the marker.

#include <map>
#include <mutex>
#include <string>

class BCCrashReportGuard {
 public:
  enum class Take {
    Held,        // the marker counts this launch: the work may begin
    KeepAside,   // launches ended while holding it as often as allowed: keep it aside unread
    Unmarkable,  // the marker cannot be written: leave the report for a later launch
    Closed,      // the process is ending: nothing more is taken
  };
  // Takes the report for this launch (a report this launch holds already stays held).
  Take take(const std::string& report);
  // The launch has done with the report (gone, kept aside): its marker goes.
  void finish(const std::string& report);
  // The report stays for later unfinished, by no fault of its own: its marker's count is set back.
  void putDown(const std::string& report);
  // Every report held is put down, and none is taken from now on (the process is ending without
  // a fault).
  void close();
  bool holds(const std::string& report);
  // The folder went with every report in it.
  void forgetAll();

 private:
  std::mutex mutex_;
  // Each held report, with the count its marker had before this launch took it.
  std::map<std::string, int> held_;
  bool closed_ = false;
};
