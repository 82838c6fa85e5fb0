#pragma once
// The guard that keeps a report that ends the process working on it from ending every launch. A
// launch holds one report at a time, for one step of its work on a report file in "crashes": its
// reading and decoding; its conversion into a crash log with the delegate's filter; its log's way
// into the channel (attachments included) and the store's save of that log, until the channel
// reports it stored. Before a step begins, the marker beside the report ("<report>.analyzer")
// counts one more launch holding it; once the step is over the report is put down (the count set
// back to what it was), or finished (stored and deleted, kept aside, declined: the marker goes).
// Between steps a report is not held. A
// count that reaches kDecodingAttempts therefore means that many launches ended while working on
// that report: it is kept aside unread. A launch that ends (a kill, a fault) counts against the
// one report it was working on at that instant, never against the others waiting.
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
  // A step of the work on the report is over (or it stays for later by no fault of its own): its
  // marker's count is set back.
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
