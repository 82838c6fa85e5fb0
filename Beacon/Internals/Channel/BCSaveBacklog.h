#pragma once
// BCSaveBacklog: the logs that wait between the callers of a channel group's units and the log
// store. Callers add logs without ever waiting for the disk; the group's serial queue takes them
// out in saves of several logs at once (one store transaction each).
//
// - Sized by the store and by memory: what waits may add up to the store's whole size, each log
//   counted at a lower bound of its stored length, so any burst that fits in the store reaches it
//   whole, whatever the store held before: at its limit the store makes room by evicting older
//   logs, and everything waiting is newer than anything stored. And what waits holds at most
//   kMaxWaitingMemoryBytes of memory, each log counted by an estimate of what it holds, whatever
//   the store's size: a small log takes more memory than its stored form, so a store sized for
//   many of them would otherwise have as many wait in memory. Past either, the same rule as the
//   store's applies in memory: the oldest logs of the lowest rank go first (the new log itself when every
//   waiting log ranks higher); they are logs the store would evict anyway, as the logs of the same
//   or a higher rank that follow them fill it. The logs of the burst the queue saved before a
//   dropped one, of its rank or lower, are older still: the queue deletes them from the store
//   again, so that a burst leaves the newest of each rank, an unbroken run, as the store's own
//   rule does (not runs of one save each with holes between). A burst lasts until nothing waits;
//   logs stored before it stay. The caller's part is one number noted per drop; the queue finds
//   and deletes the rows, by their ids, between saves. The caller never finishes a dropped log itself:
//   the dropped logs are completed to their units' delegates on the group's queue (delegates hear
//   of a log there, always), and one warning per burst (when the backlog has emptied again) says
//   how many went. While the queue saves a long burst, the drops that pile up past a limit are
//   finished between two saves, which keeps the memory of a burst bounded. (A queue of their own
//   was measured slower for the caller: one more busy thread, and frees across threads.)
// - A log's rank is the higher of its stored priority (the low byte of its flags) and its
//   channel's priority, so crash logs and handled errors of the crash channels, and critical
//   events, are saved before any normal log that waits, and never dropped for one.
// - Order on the queue: a task posted after a log was added runs after that log is saved (a save
//   task takes every log added before it started). Marks keep the order of a unit's own requests
//   (pause, enable, delegates...): a task posted with a mark first saves every log added before
//   the mark, and no save takes a log added after a mark whose task has not run yet.
// - At most one save task waits on the queue at a time, however many logs are added.
// - The logs the queue is done with (saved, refused or dropped) are handed back to the adding
//   threads: each add frees a few of them, whichever thread it runs on, not necessarily the one
//   that made them. A log freed on the queue's thread took the allocator's lock of the thread that
//   made it, and on a few percent of the calls that thread then slept on it or paid for waking the
//   queue (several microseconds on a virtual machine). With one thread adding, as in a burst, they
//   are freed where they were made, and its next logs reuse the same memory; with several, a log
//   may be freed by another adding thread, which then meets its maker's lock instead of the queue.
//   What is left when the backlog has drained, and any past kMaxHandedBackBytes, the queue frees
//   itself.
// - Once a backlog that held many megabytes has drained (and its drops are finished), the freed
//   memory is handed back to the system, so the resident size falls again after a burst.

#include <cstdint>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCLog.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "platform/exec/queue.h"

class BCChannelUnitDefault;
class BCStorage;

// One log accepted by a unit's enqueue.
struct BCWaitingLog {
  std::weak_ptr<BCChannelUnitDefault> unit;
  BCLogPtr log;
  std::string internalId;
  std::uint64_t flags = 0;
  unsigned rank = 0;
  std::size_t bytes = 0;        // about the memory it holds while it waits
  std::size_t storedBytes = 0;  // at most the length of its stored form
  std::uint64_t sequence = 0;   // given by the backlog
};

class BCSaveBacklog : public std::enable_shared_from_this<BCSaveBacklog> {
 public:
  // The store's default size (10 MiB): the stored bytes that may wait until the group is told
  // another size.
  static constexpr std::size_t kDefaultStoredByteLimit = 10u << 20;
  // At most this many logs go into one save, so one save never holds the queue for long.
  static constexpr std::size_t kMaxLogsPerSave = 500;

  // Dropped logs waiting to be finished, in the same bytes as the backlog counts; past this the
  // queue finishes them between two saves.
  static constexpr std::size_t kMaxDroppedBytesWaiting = 8u << 20;
  // The memory what waits may hold, whatever the store's size.
  static constexpr std::size_t kMaxWaitingMemoryBytes = 32u << 20;
  // A drained backlog that held at least this many bytes (waiting and dropped) gives the freed
  // memory back to the system.
  static constexpr std::size_t kReturnMemoryAfterBytes = 4u << 20;
  // Finished logs handed back to the adding threads: each add frees this many at most, and past
  // kMaxHandedBackBytes (counted as while they waited) the queue frees the rest itself. Room for
  // the logs dropped during a long save, so a burst that outruns the store frees them where made.
  static constexpr std::size_t kHandedBackPerAdd = 4;
  static constexpr std::size_t kMaxHandedBackBytes = kMaxWaitingMemoryBytes;

  BCSaveBacklog(std::shared_ptr<BCStorage> storage, platform::QueuePtr queue,
                std::size_t storedByteLimit = kDefaultStoredByteLimit);

  // The rank of a log, as the backlog counts it.
  static unsigned rankOf(std::uint64_t flags, std::int64_t channelPriority);
  // What a log counts for while it waits: `stored`, no more than the length of its stored form
  // (its archive in base64), and close to it: the length of the smallest log with the same device
  // and time, plus what the log's own fields add, measured without archiving; `memory`, about the
  // memory the waiting log holds (its objects, texts and place here; the device is shared). One
  // walk over the log's fields finds both, allocating nothing.
  struct Footprint {
    std::size_t stored = 0;
    std::size_t memory = 0;
  };
  static Footprint footprintOf(const BCLog& log);
  static std::size_t storedBytesAtLeast(const BCLog& log) { return footprintOf(log).stored; }

  // On the caller's thread: adds the log (dropping others, or it, when full) and makes sure a
  // save is scheduled on the queue.
  void add(BCWaitingLog log);
  // A mark that every log added so far lies before; release it with runAfterLogsBefore.
  std::uint64_t mark();
  // On the queue: saves every log added before `mark`, releases the mark, then runs `task`.
  void runAfterLogsBefore(std::uint64_t mark, const std::function<void()>& task);

  // The memory the waiting logs hold, as counted.
  std::size_t bytes() const;
  std::size_t count() const;
  // The stored length the waiting logs may add up to: the store's size.
  void setStoredByteLimit(std::size_t storedByteLimit);
  // The memory the waiting logs may hold (kMaxWaitingMemoryBytes unless told otherwise).
  void setMemoryByteLimit(std::size_t memoryByteLimit);

 private:
  // The number of logs taken (0: none could go).
  std::size_t saveOnce(std::uint64_t before);
  void scheduleLocked();
  void scheduledSave();
  std::uint64_t currentSequence() const;
  // Saves the logs added before `horizon` (and urgent ones added since), save after save, then
  // schedules a task for any left.
  void saveUpTo(std::uint64_t horizon);
  // When the backlog has emptied after dropping logs: the burst's one warning.
  void reportBurstEnd();
  // Hands dropped logs to the queue (without one, finishes them here); takes them out of
  // `dropped`.
  void finishDropped(std::vector<BCWaitingLog>& dropped);
  void finishDroppedOnQueue();
  // On the queue, once nothing waits: hands the freed memory of a large burst back.
  void returnMemoryAfterDrain();
  // Whether the dropped logs waiting to be finished are past their limit.
  bool droppedPastLimit();
  // On the queue: hands the finished logs back to the adding threads to be freed (takes them out
  // of `finished`); frees those past the limit here.
  void handBack(std::vector<BCWaitingLog>& finished);
  // On the queue, once nothing waits: frees what the adding threads left of the handed-back logs.
  void freeHandedBackAfterDrain();
  // On the queue: notes the rows one save stored, as runs of consecutive ids.
  void noteStored(unsigned rank, std::uint64_t take, const std::vector<std::int64_t>& rowIds);
  // On the queue: deletes from the store the logs of the burst saved before a log of their rank
  // or a higher one was dropped.
  void deleteStoredOlderThanDrops();

  std::shared_ptr<BCStorage> storage_;
  platform::QueuePtr queue_;
  mutable std::mutex mutex_;
  std::map<unsigned, std::deque<BCWaitingLog>> ranks_;  // lowest rank first
  std::size_t storedByteLimit_;
  std::size_t memoryByteLimit_ = kMaxWaitingMemoryBytes;
  std::size_t storedBytes_ = 0;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
  std::uint64_t nextSequence_ = 1;
  std::multiset<std::uint64_t> marks_;  // marks whose tasks have not run yet
  bool scheduled_ = false;
  std::uint64_t droppedInBurst_ = 0;
  std::size_t heldSinceDrain_ = 0;  // the bytes added (kept or dropped) since the last drain
  struct HandedBack {
    BCLogPtr log;
    std::size_t bytes = 0;
  };
  std::vector<HandedBack> handedBack_;  // finished logs for the adding threads to free
  std::size_t handedBackBytes_ = 0;
  // Saves that took logs, counted; and per rank, how many had taken logs when a log of that rank
  // was last dropped: the logs of that rank or lower that those saves stored are older than it.
  std::uint64_t takes_ = 0;
  std::array<std::uint64_t, 256> dropAfterTakes_{};
  bool dropsToApply_ = false;
  std::uint64_t deletedInBurst_ = 0;

  // On the queue only: the rows the burst stored so far, by the save that stored them.
  struct StoredRun {
    unsigned rank = 0;
    std::uint64_t take = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  std::vector<StoredRun> storedInBurst_;

  platform::QueuePtr dropQueue_;  // the group's queue
  std::mutex droppedMutex_;
  std::vector<BCWaitingLog> droppedWaiting_;
  // The emptied buffer of the last hand-over: the caller's appends reuse its room instead of
  // growing a fresh vector again and again.
  std::vector<BCWaitingLog> droppedSpare_;
  std::size_t droppedBytesWaiting_ = 0;
  bool dropFinishScheduled_ = false;
};
