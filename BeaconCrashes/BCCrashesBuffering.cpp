// The crash-time log buffer as the service keeps it: filled when a channel has prepared a log,
// emptied when the channel has stored it, read back at the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"
#include "Beacon/Internals/Channel/BCFreshIdentifier.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCLogIdentity.h"
#include "Beacon/Internals/Util/BCEncrypter.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/file_io.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"
#include "BeaconCrashes/Internals/Util/BCCrashesUtil.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"

namespace fs = std::filesystem;

namespace {

bool hasExtension(const fs::path& path, const char* extension) {
  return path.extension() == std::string(".") + extension;
}

// A buffer file holds the archive of one log; anything larger is not one.
constexpr std::size_t kMaxBufferFileBytes = 4 * 1024 * 1024;
// A token file holds one encrypted token.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The store behind the channel; none when it has no store to ask (its completion is then taken
// at its word).
std::shared_ptr<BCStorage> storageOf(BCChannelUnitProtocol& channel) {
  auto* unit = dynamic_cast<BCChannelUnitDefault*>(&channel);
  return unit == nullptr ? nullptr : unit->storage();
}

void removeTokenFiles(const std::vector<fs::path>& entries) {
  for (const auto& entry : entries)
    if (hasExtension(entry, BCCrashesLogBuffer::kTokenExtension)) ::unlink(entry.c_str());
}

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

// A folder of its own, not a link to one.
bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

void emptyFile(const fs::path& file) { (void)platform::writeFile(file, {}, false); }

// An empty buffer file of a slot: nothing to bring back.
bool isEmptyBufferFile(const fs::path& file) {
  std::error_code ec;
  return hasExtension(file, BCCrashesLogBuffer::kBufferExtension) &&
         fs::symlink_status(file, ec).type() == fs::file_type::regular && fs::file_size(file, ec) == 0 && !ec;
}

// Whether a folder's buffer files hold nothing to read back: all of them empty regular files.
bool holdsNothingToRecover(const std::vector<fs::path>& files) {
  for (const auto& file : files)
    if (hasExtension(file, BCCrashesLogBuffer::kBufferExtension) && !isEmptyBufferFile(file)) return false;
  return true;
}

// Whether a folder holds only what a copy leaves when it has nothing to bring back: empty buffer
// files and token files. Such a folder goes; one with anything else (a file kept aside, see
// readBufferFiles) stays for whoever looks into it.
bool isSpentBufferFolder(const std::vector<fs::path>& files) {
  for (const auto& file : files)
    if (!isEmptyBufferFile(file) && !hasExtension(file, BCCrashesLogBuffer::kTokenExtension)) return false;
  return true;
}

// Folders of ended copies taken over at once, each held by an open descriptor until its logs are
// stored: what a launch holds open does not grow with what earlier runs left behind. A crash
// leaves one folder; the others wait for a later launch.
constexpr std::size_t kMaxBufferFoldersTakenOver = 16;

}  // namespace

void BCCrashes::setupLogBuffer() {
  std::lock_guard hold(lock());
  // Each copy of the program writes its buffer into a folder of its own: copies sharing the user's
  // folders (one per display) never write over each other's buffered logs, and a launch takes over
  // only the folders of copies that have ended.
  const std::string name = BCFreshIdentifier("buffer");
  localIdPrefix_ = name + ":";
  const auto root = BCUtility::fullURLForPathComponent(logBufferPathComponent_);
  if (root) {
    auto claimed = platform::FolderClaim::createClaimed(*root / name);
    if (claimed)
      ownBufferFolder_.emplace(std::move(*claimed));
    else
      BCLogError(BCCrashes::kLogTag, "The crash-time log buffer has no folder: " + claimed.error().description);
  }
  if (!ownBufferFolder_ || !BCCrashesLogBuffer::setUp(ownBufferFolder_->path().string())) {
    BCLogError(BCCrashes::kLogTag, "The crash-time log buffer has no usable directory.");
    BCCrashesLogBuffer::setUp("");
    return;
  }
  for (int i = 0; i < BCCrashesLogBuffer::kSlotCount; ++i)
    BCUtility::createFileAtPathComponent(
        logBufferPathComponent_ + "/" + name + "/" + std::to_string(i) + "." + BCCrashesLogBuffer::kBufferExtension,
        BCData{}, false, false);
}

void BCCrashes::programWillEnd() {
  if (!isEnabled()) return;
  std::lock_guard hold(lock());
  if (!ownBufferFolder_) return;
  int unstored = 0;
  for (int slot = 0; slot < BCCrashesLogBuffer::kSlotCount; ++slot)
    unstored += BCCrashesLogBuffer::isFree(slot) ? 0 : 1;
  if (unstored == 0) return;
  // The same writer as at a crash; a log stored after this still empties its file (see
  // channelDidFinishEnqueueingLog), and the next launch takes this ended copy's folder over.
  bc_save_log_buffer();
  BCLogWarning(BCCrashes::kLogTag, "The program ends with " + std::to_string(unstored) +
                                       " log(s) not stored yet; they are kept for the next launch.");
}

void BCCrashes::channelDidPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string& internalId,
                                     std::uint64_t) {
  if (auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(log); errorLog && errorLog->errorId) {
    // The crash log the pass hands over is in the channel's hands now: its save reports back.
    std::lock_guard store(storeWaitMutex_);
    if (awaitedCrashLog_ == *errorLog->errorId) awaitedCrashLogReachedChannel_ = true;
  }
  if (!log || std::dynamic_pointer_cast<BCAppleErrorLog>(log) || std::dynamic_pointer_cast<BCErrorAttachmentLog>(log))
    return;
  if (!isEnabled()) return;
  std::lock_guard hold(lock());
  // A log read back from a buffer file stays in that file until the store holds it: a copy in this
  // process's buffer as well would come back twice after a crash.
  if (recoveredLogs_.count(log.get()) != 0) return;
  // Before the archive, and before the store sees the log: both copies carry the same local id.
  if (auto* own = dynamic_cast<BCAbstractLog*>(log.get()); own && !own->hasOwnId() && !own->localId())
    own->setLocalId(localIdPrefix_ + std::to_string(++localIdCount_));
  // Written straight into a buffer this thread keeps (the slot takes a copy): this runs on the
  // caller's thread at every log, and the archive's tree would cost a few hundred allocations.
  thread_local platform::Bytes archive;
  if (!platform::KeyedArchiver::archiveInto(*log, archive) || archive.empty()) return;
  std::string token;
  if (const auto tokens = log->transmissionTargetTokens(); !tokens.empty())
    token = targetTokenEncrypter_->encryptString(*tokens.begin()).value_or("");
  BCLogVerbose(BCCrashes::kLogTag, "Storing a log to Crashes Buffer: (sid: " + log->sid().value_or("(null)") +
                                       ", type: " + log->type().value_or("(null)") + ")");
  const int slot = BCCrashesLogBuffer::chooseSlot();
  const bool overwriting = !BCCrashesLogBuffer::isFree(slot);
  if (overwriting) BCLogVerbose(BCCrashes::kLogTag, "Reached end of buffer. Next step is overwriting the oldest one.");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  BCCrashesLogBuffer::fill(slot, archive, token, internalId, now);
  if (overwriting) BCLogVerbose(BCCrashes::kLogTag, "Overwrote buffered log at index " + std::to_string(slot) + ".");
}

void BCCrashes::channelDidCompleteEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                                const std::string& internalId) {
  channelDidFinishEnqueueingLog(channel, log, internalId, BCEnqueueOutcome::Stored);
}

void BCCrashes::channelDidFinishEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr& log,
                                              const std::string& internalId, BCEnqueueOutcome outcome) {
  std::lock_guard hold(lock());
  // A log the store refused (a full disk, a failed save) keeps its slot: a crash now still saves it
  // for the next launch.
  const bool refused = outcome == BCEnqueueOutcome::Refused;
  if (refused)
    BCLogVerbose(BCCrashes::kLogTag,
                 "The store refused a buffered log; it stays in the buffer (id " + internalId + ").");
  for (int slot : refused ? std::vector<int>{} : BCCrashesLogBuffer::complete(internalId)) {
    BCLogVerbose(BCCrashes::kLogTag, "Deleting a log from buffer with id " + internalId);
    if (BCCrashesLogBuffer::written()) {
      const std::string path = BCCrashesLogBuffer::bufferPath(slot);
      ::unlink(path.c_str());
      BCLogVerbose(BCCrashes::kLogTag,
                   "Deleted a log from Crashes Buffer (sid: " + (log ? log->sid().value_or("(null)") : "(null)") +
                       ", type: " + (log ? log->type().value_or("(null)") : "(null)") + ")");
      BCLogVerbose(BCCrashes::kLogTag, "Deleted crash buffer file: " + path + ".");
    }
  }
  // A crash log is in the store now (or was before): its report file is no longer needed. One the
  // store did not take stays for the next launch. One just saved may be gone from the store already:
  // another copy of the program sending from it took it.
  if (auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(log); errorLog && errorLog->errorId) {
    auto found = filesAwaitingStorage_.find(*errorLog->errorId);
    if (found != filesAwaitingStorage_.end()) {
      if (outcome == BCEnqueueOutcome::Stored || crashLogIsKept(channel, *errorLog->errorId, false)) {
        BCLogVerbose(BCCrashes::kLogTag, "The crash log " + *errorLog->errorId +
                                             " is stored; deleting its report file " + found->second + ".");
        deleteCrashReportWithFileURL(found->second);
        BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*errorLog->errorId);
        // The report's guard ends here, last: a launch that ends before this instant takes the
        // report again, and finds its log stored already.
        reportGuard_.finish(found->second);
      } else {
        BCLogWarning(BCCrashes::kLogTag,
                     "The crash log " + *errorLog->errorId + " was not stored; its report stays for the next launch.");
        putReportDown(found->second);
        releaseCrashFile(found->second);
      }
      filesAwaitingStorage_.erase(found);
      noteCrashLogStoreOutcome(log);
    }
  }
  // The same for a log brought back from the crash-time buffer: its file is emptied once the log
  // is stored, so a launch that ends before that brings it back again.
  // One the store refused stays in its file for the next launch.
  if (log) {
    auto found = recoveredLogs_.find(log.get());
    if (found != recoveredLogs_.end()) {
      const fs::path file = found->second.second;
      // A log with a target token is never stored on this channel: it leaves as its common-schema
      // copy, made when it was prepared. A stored one leaves on the outcome's word alone: asking the
      // store again may find it gone already (another copy of the program sent it meanwhile) or
      // not answered (a busy store), and a file kept then would bring it back a second time.
      if (!refused && (outcome == BCEnqueueOutcome::Stored || !log->transmissionTargetTokens().empty() ||
                       recoveredLogIsKept(channel, *log, false))) {
        emptyFile(file);
        fs::path tokenPath = file;
        tokenPath.replace_extension(BCCrashesLogBuffer::kTokenExtension);
        ::unlink(tokenPath.c_str());
      }
      recoveredLogs_.erase(found);
      removeTakenOverFolderIfDone(file.parent_path());
    }
  }
}

void BCCrashes::noteCrashLogStoreOutcome(const BCLogPtr& log) {
  const auto* errorLog = dynamic_cast<const BCAppleErrorLog*>(log.get());
  if (errorLog == nullptr || !errorLog->errorId) return;
  std::lock_guard store(storeWaitMutex_);
  if (awaitedCrashLog_ != *errorLog->errorId) return;
  awaitedCrashLog_.reset();
  storeWaitChanged_.notify_all();
}

void BCCrashes::noteCrashLogSent(const BCLogPtr& log) {
  const auto* errorLog = dynamic_cast<const BCAppleErrorLog*>(log.get());
  if (errorLog == nullptr || !errorLog->errorId) return;
  std::lock_guard store(storeWaitMutex_);
  ++crashLogsSent_;
  storeWaitChanged_.notify_all();
}

bool BCCrashes::crashLogIsKept(BCChannelUnitProtocol& channel, const std::string& errorId, bool forFiltering) {
  std::int64_t readUpTo = 0;
  {
    std::lock_guard hold(lock());
    if (sentErrorIds_.count(errorId) != 0 || storedErrorIds_.count(errorId) != 0) return true;
    readUpTo = storedRowsReadUpTo_;
  }
  const auto storage = storageOf(channel);
  if (!storage) return !forFiltering;
  // The rows stored since the last look (this run's own saves among them, and an earlier or
  // another launch's): a log once in the store counts as kept, as one this run sent does.
  const auto rows = storage->storedLogsWithGroupIdAfterRow(channel.configuration()->groupId(), readUpTo);
  std::lock_guard hold(lock());
  for (const auto& row : rows) {
    storedRowsReadUpTo_ = std::max(storedRowsReadUpTo_, row.rowId);
    if (auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(row.log); errorLog && errorLog->errorId)
      storedErrorIds_.insert(*errorLog->errorId);
  }
  return storedErrorIds_.count(errorId) != 0;
}

bool BCCrashes::recoveredLogIsKept(BCChannelUnitProtocol& channel, const BCLog& log, bool forFiltering) {
  {
    std::lock_guard hold(lock());
    for (const auto& sent : sentRecoveredLogs_)
      if (BCIsSameLog(*sent, log)) return true;
  }
  // Any group: a crash between a save and the channel's report of it leaves the log both in its
  // own channel's rows and in the buffer, and that channel sends it.
  const auto storage = storageOf(channel);
  if (!storage) return !forFiltering;
  return storage->holdsCopyOf(log);
}

bool BCCrashes::channelUnitShouldFilterLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  if (!log) return false;
  // Every log of every channel comes here: the service's lock is taken only to look at its lists,
  // never across a read of the store.
  if (auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(log); errorLog && errorLog->errorId) {
    bool awaiting = false;
    {
      std::lock_guard hold(lock());
      awaiting = filesAwaitingStorage_.count(*errorLog->errorId) != 0;
    }
    if (awaiting && crashLogIsKept(channel, *errorLog->errorId, true)) {
      BCLogDebug(BCCrashes::kLogTag,
                 "The crash log " + *errorLog->errorId + " is stored already; it is not stored twice.");
      return true;
    }
  }
  bool recovered = false;
  {
    std::lock_guard hold(lock());
    recovered = recoveredLogs_.count(log.get()) != 0;
  }
  if (recovered && recoveredLogIsKept(channel, *log, true)) {
    BCLogDebug(BCCrashes::kLogTag,
               "A log brought back from the crash-time buffer is stored already; it is not stored twice.");
    return true;
  }
  return false;
}

void BCCrashes::noteLogSent(BCChannelUnitProtocol& channel, const BCLogPtr& log) {
  if (!log) return;
  std::lock_guard hold(lock());
  if (auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(log); errorLog && errorLog->errorId)
    sentErrorIds_.insert(*errorLog->errorId);
  if (auto config = channel.configuration(); config && config->groupId() == kBufferGroupId) {
    sentRecoveredLogs_.push_back(log);
    return;
  }
  // A copy of a recovered log that its own channel had stored before the crash: once sent, it may
  // leave the store before the recovered one is looked at.
  for (const auto& [key, recovered] : recoveredLogs_)
    if (BCIsSameLog(*recovered.first, *log)) {
      sentRecoveredLogs_.push_back(log);
      return;
    }
}

void BCCrashes::processLogBufferAfterCrash() { enqueueRecoveredLogs(readLogBuffer()); }

std::vector<fs::path> BCCrashes::bufferFilesToRecover() {
  std::vector<fs::path> files;
  const auto root = BCUtility::fullURLForPathComponent(logBufferPathComponent_);
  if (!root) return files;
  const auto entries = BCUtility::contentsOfDirectory(logBufferPathComponent_, {});
  if (!entries) return files;
  // Files an older version kept directly in the buffer folder: read by the one copy that holds it.
  bool olderFiles = false;
  for (const auto& entry : *entries)
    olderFiles = olderFiles || hasExtension(entry, BCCrashesLogBuffer::kBufferExtension);
  if (olderFiles && takenOverBufferFolders_.count(root->string()) == 0)
    if (auto claim = platform::FolderClaim::tryClaim(*root))
      takenOverBufferFolders_.emplace(root->string(), std::move(*claim));
  if (olderFiles && takenOverBufferFolders_.count(root->string()) != 0)
    for (const auto& entry : *entries)
      if (hasExtension(entry, BCCrashesLogBuffer::kBufferExtension)) files.push_back(entry);
  for (const auto& entry : *entries) {
    // A hidden folder is one a copy is still making (see FolderClaim::createClaimed), or one that a
    // copy killed before its rename left empty: that one goes.
    const std::string name = entry.filename().string();
    if (!name.empty() && name[0] == '.' && isFolder(entry) && platform::FolderClaim::removeIfUnclaimed(entry))
      BCLogVerbose(BCCrashes::kLogTag, "Removed the empty buffer folder " + name + " that a copy left unnamed.");
    if (name.empty() || name[0] == '.' || !isFolder(entry)) continue;
    if (ownBufferFolder_ && entry == ownBufferFolder_->path()) continue;
    if (takenOverBufferFolders_.count(entry.string()) == 0) {
      // The claim is held only while the folder's logs are brought back: one with nothing to bring
      // back is removed (when it holds nothing else) and let go at once.
      auto claim = platform::FolderClaim::tryClaim(entry);
      if (!claim) continue;  // a live copy's
      const auto inside = filesIn(entry);
      if (holdsNothingToRecover(inside)) {
        std::error_code ec;
        if (isSpentBufferFolder(inside) && fs::remove_all(entry, ec) != static_cast<std::uintmax_t>(-1) && !ec)
          BCLogVerbose(BCCrashes::kLogTag, "Removed the buffer folder " + name + " of an ended copy: it held no log.");
        continue;
      }
      if (takenOverBufferFolders_.size() >= kMaxBufferFoldersTakenOver) continue;  // for a later launch
      takenOverBufferFolders_.emplace(entry.string(), std::move(*claim));
    }
    for (const auto& file : filesIn(entry))
      if (hasExtension(file, BCCrashesLogBuffer::kBufferExtension)) files.push_back(file);
  }
  return files;
}

void BCCrashes::removeTakenOverFolderIfDone(const fs::path& folder) {
  const auto root = BCUtility::fullURLForPathComponent(logBufferPathComponent_);
  if (!root || folder == *root || takenOverBufferFolders_.count(folder.string()) == 0) return;
  for (const auto& [key, recovered] : recoveredLogs_)
    if (fs::path(recovered.second).parent_path() == folder) return;
  // Only empty buffer files and token files: a file kept aside (see readLogBuffer) stays for
  // whoever looks into it, and its folder with it.
  if (!isSpentBufferFolder(filesIn(folder))) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  takenOverBufferFolders_.erase(folder.string());
}

std::vector<BCLogPtr> BCCrashes::readLogBuffer() {
  std::lock_guard hold(lock());
  return readBufferFiles(bufferFilesToRecover());
}

std::vector<BCLogPtr> BCCrashes::readBufferFilesOfUnknownClasses() {
  std::lock_guard hold(lock());
  std::vector<fs::path> files(undecodedBufferFiles_.begin(), undecodedBufferFiles_.end());
  undecodedBufferFiles_.clear();
  return readBufferFiles(files);
}

void BCCrashes::channelGroupDidAddChannelUnit(BCChannelGroupProtocol&,
                                              const std::shared_ptr<BCChannelUnitProtocol>& unit) {
  // A service starting after this one has registered its log classes by now (before its unit):
  // the buffered logs of those classes can come back. The service's own units add no class.
  const std::string group = unit && unit->configuration() ? unit->configuration()->groupId() : "";
  if (group == kServiceName || group == kBufferGroupId) return;
  {
    std::lock_guard hold(lock());
    if (undecodedBufferFiles_.empty() || !bufferChannelUnit_) return;
  }
  enqueueRecoveredLogs(readBufferFilesOfUnknownClasses());
}

std::vector<BCLogPtr> BCCrashes::readBufferFiles(const std::vector<fs::path>& files) {
  std::vector<BCLogPtr> found;
  std::lock_guard hold(lock());
  std::set<std::string> inFlight;
  for (const auto& [key, recovered] : recoveredLogs_) inFlight.insert(recovered.second);
  std::set<fs::path> folders;
  for (const auto& entry : files) {
    folders.insert(entry.parent_path());
    if (inFlight.count(entry.string()) != 0) continue;
    undecodedBufferFiles_.erase(entry.string());
    // Only the slot's own regular file, within the size of a log, is read: a link, FIFO or huge
    // file planted at a slot is moved aside once and the slot gets a fresh empty file.
    auto read = platform::readRegularFile(entry, kMaxBufferFileBytes);
    if (!read) {
      const auto problem = platform::readProblem(read.error());
      if (problem == platform::FileReadProblem::SymbolicLink || problem == platform::FileReadProblem::NotRegular ||
          problem == platform::FileReadProblem::TooLarge) {
        const auto aside = BCCrashesUtil::moveAside(entry);
        BCLogError(BCCrashes::kLogTag,
                   "The crash buffer file " + entry.string() + " cannot be a buffer file (" + read.error().description +
                       "); " + (aside ? "kept as " + aside->string() : std::string("it could not be moved aside")) +
                       ".");
        if (aside) emptyFile(entry);
      }
      continue;
    }
    const std::vector<std::uint8_t>& bytes = *read;
    if (bytes.empty()) continue;
    auto decoded = platform::KeyedUnarchiver::unarchive<BCAbstractLog>(std::span<const std::uint8_t>(bytes));
    if (!decoded && decoded.error().is(platform::kDataErrorDomain,
                                       static_cast<std::int64_t>(platform::DataErrorCode::UnknownClass))) {
      // A log of a service that has not started yet (or not in this launch): kept, with its token,
      // until its class is known (see channelGroupDidAddChannelUnit), here or at a later launch.
      BCLogVerbose(BCCrashes::kLogTag, "A buffered log waits until its class is known: " + decoded.error().description);
      undecodedBufferFiles_.insert(entry.string());
      continue;
    }
    if (!decoded || !*decoded) {
      emptyFile(entry);
      continue;
    }
    const std::shared_ptr<BCAbstractLog>& log = *decoded;
    // A common-schema copy is made again from its log, which comes back with its target token:
    // sending the buffered copy too would deliver it twice.
    if (std::dynamic_pointer_cast<BCCommonSchemaLog>(log)) {
      BCLogVerbose(BCCrashes::kLogTag, "Dropped a buffered common-schema copy; its log brings it back.");
      emptyFile(entry);
      continue;
    }
    fs::path tokenPath = entry;
    tokenPath.replace_extension(BCCrashesLogBuffer::kTokenExtension);
    auto token = platform::readRegularFile(tokenPath, kMaxTokenFileBytes);
    if (token) {
      if (auto plain = targetTokenEncrypter_->decryptString(asText(*token)))
        log->addTransmissionTargetToken(*plain);
      else
        BCLogError(kBCLogTag, "Failed to decrypt the target token.");
    }
    // Known from now on, so that a channel sending its own stored copy of the log is noticed.
    recoveredLogs_[log.get()] = {log, entry.string()};
    found.push_back(log);
  }
  for (const auto& folder : folders) removeTakenOverFolderIfDone(folder);
  return found;
}

void BCCrashes::enqueueRecoveredLogs(const std::vector<BCLogPtr>& logs) {
  // One "CrashesBuffer" unit per process, however often the configuration is updated.
  if (!bufferChannelUnit_ && channelGroup_) bufferChannelUnit_ = channelGroup_->channelUnitForGroupId(kBufferGroupId);
  if (!bufferChannelUnit_ && channelGroup_)
    bufferChannelUnit_ = channelGroup_->addChannelUnitWithConfiguration(
        std::make_shared<const BCChannelUnitConfiguration>(kBufferGroupId, 2, 1, 50, 1));
  std::set<std::string> tokensInUse;
  for (const auto& log : logs) {
    std::string file;
    {
      std::lock_guard hold(lock());
      auto found = recoveredLogs_.find(log.get());
      if (found == recoveredLogs_.end()) continue;
      file = found->second.second;
      // Without a unit the log stays in its file for a later start.
      if (!bufferChannelUnit_) {
        recoveredLogs_.erase(found);
        continue;
      }
    }
    fs::path tokenPath = file;
    tokenPath.replace_extension(BCCrashesLogBuffer::kTokenExtension);
    tokensInUse.insert(tokenPath.string());
    BCLogDebug(BCCrashes::kLogTag, "Re-enqueueing buffered log, type: " + log->type().value_or("(null)") + ".");
    // The file is emptied (and the token file removed) once the log is stored; see
    // channelDidCompleteEnqueueingLog.
    std::lock_guard hold(lock());
    bufferChannelUnit_->enqueueItem(log, 1);
  }
  // Tokens of slots whose logs did not come back must not travel with a later log of that slot.
  std::lock_guard hold(lock());
  std::vector<std::string> waiting;
  for (const auto& [key, recovered] : recoveredLogs_) waiting.push_back(recovered.second);
  for (const auto& file : undecodedBufferFiles_) waiting.push_back(file);
  for (const auto& file : waiting) {
    fs::path tokenPath = file;
    tokenPath.replace_extension(BCCrashesLogBuffer::kTokenExtension);
    tokensInUse.insert(tokenPath.string());
  }
  for (const auto& [path, claim] : takenOverBufferFolders_)
    for (const auto& entry : filesIn(claim.path()))
      if (hasExtension(entry, BCCrashesLogBuffer::kTokenExtension) && tokensInUse.count(entry.string()) == 0)
        ::unlink(entry.c_str());
}

void BCCrashes::emptyLogBufferFiles() {
  auto entries = BCUtility::contentsOfDirectory(logBufferPathComponent_, {});
  if (!entries) {
    BCLogError(BCCrashes::kLogTag, "Couldn't get files in the directory \"" + logBufferPathComponent_ + "\"");
    return;
  }
  std::lock_guard hold(lock());
  undecodedBufferFiles_.clear();
  // The files an older version kept here, this copy's own, and those of copies that have ended;
  // a live copy's stay its own.
  std::vector<fs::path> files = *entries;
  for (const auto& entry : bufferFilesToRecover()) files.push_back(entry);
  if (ownBufferFolder_)
    for (const auto& entry : filesIn(ownBufferFolder_->path())) files.push_back(entry);
  std::set<fs::path> seen;
  for (const auto& entry : files) {
    if (!seen.insert(entry).second || !hasExtension(entry, BCCrashesLogBuffer::kBufferExtension)) continue;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::int32_t>(info.st_size) > 0)
      emptyFile(entry);
  }
  removeTokenFiles(std::vector<fs::path>(seen.begin(), seen.end()));
}
