#include "Beacon/Internals/Channel/BCSaveBacklog.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"
#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCDevice.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "platform/app/free_memory.h"
#include "platform/data/archive.h"

namespace {

// The memory a waiting log holds, by what measuring it finds: the log object with its ids and
// dates, its internal id and its place here; each record nested in it (a property, a set of
// them), with the map entry that holds it; and the bytes of its texts. Measured on event logs
// from the heap in use, with the allocator's own overhead (an event without properties: 670
// bytes; with a set of its own of one property: 1,100; of five: 2,000). A set shared by several
// events is counted for each of them.
constexpr std::size_t kLogBytes = 600;
constexpr std::size_t kRecordBytes = 210;
constexpr std::uint64_t kNoMark = std::numeric_limits<std::uint64_t>::max();
// What the stored length of a log is counted below its smallest log's, and at least.
constexpr std::size_t kStoredBytesSlack = 32;
constexpr std::size_t kStoredBytesFloor = 128;
// Critical logs, and every log of a critical channel.
constexpr unsigned kUrgentRank = 2;

static_assert(BCSaveBacklog::kDefaultStoredByteLimit == BCDBStorage::kDefaultMaxSizeInBytes);

// The smallest log there is: the shortest class name, no type, no ids; only its time and device.
// Every log stores at least what it stores.
class BCSmallestLog final : public BCAbstractLog {
 public:
  std::string className() const override { return "L"; }
};

}  // namespace

BCSaveBacklog::BCSaveBacklog(std::shared_ptr<BCStorage> storage, platform::QueuePtr queue, std::size_t storedByteLimit)
    : storage_(std::move(storage)), queue_(std::move(queue)), storedByteLimit_(storedByteLimit), dropQueue_(queue_) {}

unsigned BCSaveBacklog::rankOf(std::uint64_t flags, std::int64_t channelPriority) {
  const auto stored = static_cast<unsigned>(flags & 0xFF);
  const auto channel = static_cast<unsigned>(std::clamp<std::int64_t>(channelPriority, 0, 255));
  return std::max(stored, channel);
}

BCSaveBacklog::Footprint BCSaveBacklog::footprintOf(const BCLog& log) {
  // The stored form of the smallest log with the same device and time (archiving it is slow next
  // to a trackEvent, and a process has one device at a time, so its length is kept per thread for
  // the last device seen, or an equal one, and whether the log had a time), plus what the log's
  // own fields add to the archive at least, measured without writing it.
  thread_local std::shared_ptr<BCDevice> lastDevice;
  thread_local std::optional<bool> lastTimed;
  thread_local std::size_t smallestStored = 0;
  thread_local std::size_t smallestMeasured = 0;
  const std::shared_ptr<BCDevice>& device = log.device();
  const bool timed = log.timestamp().has_value();
  if (lastTimed != timed ||
      (device != lastDevice &&
       !(device && lastDevice && device->isEqual(static_cast<const BCWrapperSdk&>(*lastDevice))))) {
    BCSmallestLog smallest;
    smallest.setDevice(device);
    smallest.setTimestamp(log.timestamp());
    const auto archive = BCStorageArchiveLog(smallest);
    const std::size_t text = archive ? (archive->size() + 2) / 3 * 4 : 0;  // its base64 text
    // Less a little for numbers written shorter in another log (an earlier time), and never
    // nothing, so that waiting logs always add up.
    smallestStored = std::max(text, kStoredBytesSlack + kStoredBytesFloor) - kStoredBytesSlack;
    smallestMeasured = platform::KeyedArchiver::archivedLengthAtLeast(smallest, device.get());
    lastDevice = device;
    lastTimed = timed;
  }
  // The log has every field the smallest one has (its time and device), each written as long, so
  // its archive is longer by at least what its other fields measure; base64 makes 4 of every 3.
  const auto measured = platform::KeyedArchiver::measure(log, device.get());
  Footprint footprint;
  footprint.stored =
      smallestStored + (measured.length > smallestMeasured ? (measured.length - smallestMeasured) * 4 / 3 : 0);
  footprint.memory = kLogBytes + (measured.records - 1) * kRecordBytes + measured.textBytes;
  return footprint;
}

std::size_t BCSaveBacklog::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::size_t BCSaveBacklog::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void BCSaveBacklog::setStoredByteLimit(std::size_t storedByteLimit) {
  std::lock_guard<std::mutex> lock(mutex_);
  storedByteLimit_ = storedByteLimit;
}

void BCSaveBacklog::setMemoryByteLimit(std::size_t memoryByteLimit) {
  std::lock_guard<std::mutex> lock(mutex_);
  memoryByteLimit_ = memoryByteLimit;
}

void BCSaveBacklog::add(BCWaitingLog log) {
  // The room of this thread's earlier calls, so a burst does not allocate a list per call (a call
  // made from inside a finish below finds none and makes its own).
  thread_local std::vector<BCWaitingLog> spare;
  std::vector<BCWaitingLog> dropped;
  dropped.swap(spare);
  std::array<BCLogPtr, kHandedBackPerAdd> toFree;  // freed on return, outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : toFree) {
      if (handedBack_.empty()) break;
      slot = std::move(handedBack_.back().log);
      handedBackBytes_ -= handedBack_.back().bytes;
      handedBack_.pop_back();
    }
    log.sequence = nextSequence_++;
    heldSinceDrain_ += log.bytes;
    // Room first: the oldest of the lowest rank go, but never one that ranks above the new log.
    auto full = [&] {
      return storedBytes_ + log.storedBytes > storedByteLimit_ || bytes_ + log.bytes > memoryByteLimit_;
    };
    while (full() && count_ > 0) {
      auto lowest = ranks_.begin();
      if (lowest->first > log.rank) break;
      auto& oldest = lowest->second.front();
      bytes_ -= oldest.bytes;
      storedBytes_ -= oldest.storedBytes;
      --count_;
      dropAfterTakes_[oldest.rank & 0xFF] = takes_;
      dropsToApply_ = true;
      dropped.push_back(std::move(oldest));
      lowest->second.pop_front();
      if (lowest->second.empty()) ranks_.erase(lowest);
    }
    if (full() && count_ > 0) {
      dropAfterTakes_[log.rank & 0xFF] = takes_;
      dropsToApply_ = true;
      dropped.push_back(std::move(log));
    } else {
      bytes_ += log.bytes;
      storedBytes_ += log.storedBytes;
      ++count_;
      ranks_[log.rank].push_back(std::move(log));
    }
    droppedInBurst_ += dropped.size();
    scheduleLocked();
  }
  if (!dropped.empty()) finishDropped(dropped);
  dropped.clear();
  if (dropped.capacity() > spare.capacity()) spare.swap(dropped);
}

void BCSaveBacklog::finishDropped(std::vector<BCWaitingLog>& dropped) {
  if (!dropQueue_) {
    // No queue to hand them to (a backlog on its own): finished as a failed save would be; outside
    // the lock, as the delegates may enqueue again.
    for (auto& d : dropped)
      if (auto unit = d.unit.lock()) unit->finishSave(d, false);
    return;
  }
  std::size_t bytes = 0;
  for (const auto& d : dropped) bytes += d.bytes;
  std::lock_guard<std::mutex> lock(droppedMutex_);
  droppedBytesWaiting_ += bytes;
  for (auto& d : dropped) droppedWaiting_.push_back(std::move(d));
  if (dropFinishScheduled_) return;
  dropFinishScheduled_ = true;
  std::weak_ptr<BCSaveBacklog> weak = weak_from_this();
  dropQueue_->async([weak] {
    if (auto backlog = weak.lock()) backlog->finishDroppedOnQueue();
  });
}

bool BCSaveBacklog::droppedPastLimit() {
  std::lock_guard<std::mutex> lock(droppedMutex_);
  return droppedBytesWaiting_ > kMaxDroppedBytesWaiting;
}

void BCSaveBacklog::finishDroppedOnQueue() {
  std::vector<BCWaitingLog> dropped;
  {
    std::lock_guard<std::mutex> lock(droppedMutex_);
    dropped.swap(droppedWaiting_);
    droppedWaiting_.swap(droppedSpare_);
    droppedBytesWaiting_ = 0;
    dropFinishScheduled_ = false;
  }
  for (auto& d : dropped)
    if (auto unit = d.unit.lock()) unit->finishSave(d, false);
  handBack(dropped);
  dropped.clear();
  {
    std::lock_guard<std::mutex> lock(droppedMutex_);
    if (dropped.capacity() > droppedSpare_.capacity()) droppedSpare_.swap(dropped);
  }
  freeHandedBackAfterDrain();
  returnMemoryAfterDrain();
}

std::uint64_t BCSaveBacklog::mark() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t m = nextSequence_++;
  marks_.insert(m);
  return m;
}

void BCSaveBacklog::runAfterLogsBefore(std::uint64_t mark, const std::function<void()>& task) {
  const std::uint64_t horizon = currentSequence();
  while (saveOnce(mark) > 0) {}
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = marks_.find(mark); it != marks_.end()) marks_.erase(it);
  }
  if (task) task();
  // Logs this mark held back may have no task of their own behind this one.
  saveUpTo(horizon);
}

void BCSaveBacklog::scheduleLocked() {
  if (scheduled_ || !queue_) return;
  scheduled_ = true;
  std::weak_ptr<BCSaveBacklog> weak = weak_from_this();
  queue_->async([weak] {
    if (auto backlog = weak.lock()) backlog->scheduledSave();
  });
}

std::uint64_t BCSaveBacklog::currentSequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextSequence_;
}

void BCSaveBacklog::scheduledSave() {
  // Every log added before this task started is saved now, so whatever was posted to the queue
  // after a log was added runs after that log is in the store; logs added from now on get a task
  // of their own behind this one.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_ = false;
  }
  saveUpTo(currentSequence());
}

void BCSaveBacklog::saveUpTo(std::uint64_t horizon) {
  // Urgent logs added meanwhile go too, ahead of the rest, but may not keep this going for ever.
  std::size_t budget = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget = count_ + kMaxLogsPerSave;
  }
  // The logs dropped meanwhile are finished between these saves only once they pass their limit:
  // finishing every few of them kept a critical log waiting up to 0.8 s on an idle machine, and
  // leaving them all to their own task let a long burst pile up its drops without bound.
  for (std::size_t taken = 1; taken > 0 && budget > 0; budget -= std::min(budget, taken)) {
    taken = saveOnce(horizon);
    if (droppedPastLimit()) finishDroppedOnQueue();
  }
  deleteStoredOlderThanDrops();
  bool burstOver = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) scheduleLocked();
    // Nothing waits and every drop is applied: a later drop belongs to another burst.
    burstOver = count_ == 0 && !dropsToApply_;
  }
  if (burstOver) storedInBurst_.clear();
  reportBurstEnd();
  freeHandedBackAfterDrain();
  returnMemoryAfterDrain();
}

std::size_t BCSaveBacklog::saveOnce(std::uint64_t before) {
  std::vector<BCWaitingLog> taken;
  unsigned takenRank = 0;
  std::uint64_t take = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t mark = marks_.empty() ? kNoMark : *marks_.begin();
    // The highest rank that has a log old enough to go; its oldest logs, in order. No log added
    // after a pending mark goes before that mark's task.
    for (auto rank = ranks_.rbegin(); rank != ranks_.rend(); ++rank) {
      const std::uint64_t limit = std::min(rank->first >= kUrgentRank ? kNoMark : before, mark);
      auto& logs = rank->second;
      if (logs.front().sequence >= limit) continue;
      while (!logs.empty() && logs.front().sequence < limit && taken.size() < kMaxLogsPerSave) {
        bytes_ -= logs.front().bytes;
        storedBytes_ -= logs.front().storedBytes;
        --count_;
        taken.push_back(std::move(logs.front()));
        logs.pop_front();
      }
      takenRank = rank->first;
      if (logs.empty()) ranks_.erase(std::next(rank).base());
      break;
    }
    if (!taken.empty()) take = takes_++;
  }
  if (taken.empty()) return 0;

  // Each unit checks its logs; those it keeps are saved together.
  std::vector<std::shared_ptr<BCChannelUnitDefault>> units(taken.size());
  std::vector<std::size_t> toSave;
  std::vector<bool> admitted(taken.size(), false);
  std::vector<BCStorageSaveRequest> requests;
  const std::size_t end = taken.size();
  for (std::size_t i = 0; i < taken.size(); ++i) {
    units[i] = taken[i].unit.lock();
    if (!units[i]) continue;
    if (!units[i]->admitForSave(taken[i])) continue;
    admitted[i] = true;
    toSave.push_back(i);
    requests.push_back({taken[i].log, units[i]->configuration()->groupId(), static_cast<unsigned>(taken[i].flags)});
  }
  std::vector<bool> saved;
  std::vector<std::int64_t> rowIds;
  if (requests.size() == 1) {
    rowIds.assign(1, 0);
    saved.push_back(storage_->saveLog(requests[0].log, requests[0].groupId, requests[0].flags, &rowIds[0]));
  } else if (!requests.empty()) {
    saved = storage_->saveLogs(requests, &rowIds);
  }
  noteStored(takenRank, take, rowIds);
  // Every log is finished in its turn, whether it was saved, refused or vetoed.
  for (std::size_t i = 0, j = 0; i < end; ++i) {
    if (!units[i]) continue;
    const bool stored = admitted[i] && j < saved.size() && saved[j];
    if (admitted[i]) ++j;
    units[i]->finishSave(taken[i], stored);
  }
  handBack(taken);
  deleteStoredOlderThanDrops();
  return end;
}

void BCSaveBacklog::noteStored(unsigned rank, std::uint64_t take, const std::vector<std::int64_t>& rowIds) {
  // One save is one transaction: its rows have consecutive ids, bar the logs it did not store.
  for (const std::int64_t id : rowIds) {
    if (id <= 0) continue;
    StoredRun* last = storedInBurst_.empty() ? nullptr : &storedInBurst_.back();
    if (last && last->take == take && last->last + 1 == id)
      last->last = id;
    else
      storedInBurst_.push_back({rank, take, id, id});
  }
}

void BCSaveBacklog::deleteStoredOlderThanDrops() {
  std::array<std::uint64_t, 256> dropAfterTakes{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dropsToApply_) return;
    dropsToApply_ = false;
    dropAfterTakes = dropAfterTakes_;
  }
  // A drop takes with it what was saved before it of its own rank and of every lower one.
  for (std::size_t rank = dropAfterTakes.size() - 1; rank > 0; --rank)
    dropAfterTakes[rank - 1] = std::max(dropAfterTakes[rank - 1], dropAfterTakes[rank]);
  std::vector<std::pair<std::int64_t, std::int64_t>> older;
  std::uint64_t rows = 0;
  auto kept = std::remove_if(storedInBurst_.begin(), storedInBurst_.end(), [&](const StoredRun& run) {
    if (run.take >= dropAfterTakes[run.rank & 0xFF]) return false;
    older.emplace_back(run.first, run.last);
    rows += static_cast<std::uint64_t>(run.last - run.first + 1);
    return true;
  });
  storedInBurst_.erase(kept, storedInBurst_.end());
  if (older.empty()) return;
  storage_->deleteLogsWithIdRanges(older);
  std::lock_guard<std::mutex> lock(mutex_);
  deletedInBurst_ += rows;
}

void BCSaveBacklog::handBack(std::vector<BCWaitingLog>& finished) {
  std::vector<BCLogPtr> past;  // freed here, once the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& w : finished) {
    if (!w.log) continue;
    if (handedBackBytes_ + w.bytes > kMaxHandedBackBytes) {
      past.push_back(std::move(w.log));
      continue;
    }
    handedBackBytes_ += w.bytes;
    handedBack_.push_back({std::move(w.log), w.bytes});
  }
}

void BCSaveBacklog::freeHandedBackAfterDrain() {
  std::vector<HandedBack> left;  // freed once the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ > 0) return;
  left.swap(handedBack_);
  handedBackBytes_ = 0;
}

void BCSaveBacklog::returnMemoryAfterDrain() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 || heldSinceDrain_ < kReturnMemoryAfterBytes) return;
  }
  {
    // The drops of the burst go first, so their memory is free too; the room kept for the next
    // hand-over goes with them.
    std::lock_guard<std::mutex> lock(droppedMutex_);
    if (dropFinishScheduled_) return;  // their own task comes back here
    std::vector<BCWaitingLog>().swap(droppedSpare_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heldSinceDrain_ = 0;
  }
  platform::returnFreeMemoryToSystem();
}

void BCSaveBacklog::reportBurstEnd() {
  std::uint64_t dropped = 0;
  std::uint64_t deleted = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 || droppedInBurst_ == 0) return;
    dropped = droppedInBurst_;
    droppedInBurst_ = 0;
    deleted = deletedInBurst_;
    deletedInBurst_ = 0;
  }
  BCLogWarning(kBCLogTag,
               BCStringWithFormat("Logs came faster than they could be stored: %llu log(s) were "
                                  "dropped, the oldest of the lowest priority first, and %llu older "
                                  "one(s) of the burst already stored were deleted again.",
                                  static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(deleted)));
}
