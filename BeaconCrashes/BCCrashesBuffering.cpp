// The crash-time log buffer as the service keeps it: filled when a channel has prepared a log,
// emptied when the channel has stored it, read back at the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Beacon/Internals/Util/BCEncrypter.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = BCCrashes::kLogTag;

bool hasExtension(const fs::path& path, const char* extension) {
  return path.extension() == std::string(".") + extension;
}

std::string readText(const fs::path& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char chunk[512];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return text;
}

void removeTokenFiles(const std::vector<fs::path>& entries) {
  for (const auto& entry : entries)
    if (hasExtension(entry, BCCrashesLogBuffer::kTokenExtension)) ::unlink(entry.c_str());
}

}  // namespace

void BCCrashes::setupLogBuffer() {
  std::lock_guard hold(lock());
  const auto directory = BCUtility::fullURLForPathComponent(logBufferPathComponent_);
  if (!directory || !BCCrashesLogBuffer::setUp(directory->string()))
    BCLogError(kTag, "The crash-time log buffer has no usable directory.");
  // A buffer left by a crash survives until recovery: only missing files are created.
  for (int i = 0; i < BCCrashesLogBuffer::kSlotCount; ++i)
    BCUtility::createFileAtPathComponent(
        logBufferPathComponent_ + "/" + std::to_string(i) + "." + BCCrashesLogBuffer::kBufferExtension, BCData{}, false,
        false);
}

void BCCrashes::channelDidPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string& internalId,
                                     std::uint64_t) {
  if (!log || std::dynamic_pointer_cast<BCAppleErrorLog>(log) || std::dynamic_pointer_cast<BCErrorAttachmentLog>(log))
    return;
  if (!isEnabled()) return;
  std::lock_guard hold(lock());
  auto archive = platform::KeyedArchiver::archive(*log);
  if (!archive || archive->empty()) return;
  std::string token;
  if (const auto tokens = log->transmissionTargetTokens(); !tokens.empty())
    token = targetTokenEncrypter_->encryptString(*tokens.begin()).value_or("");
  BCLogVerbose(kTag, "Storing a log to Crashes Buffer: (sid: " + log->sid().value_or("(null)") +
                         ", type: " + log->type().value_or("(null)") + ")");
  const int slot = BCCrashesLogBuffer::chooseSlot();
  const bool overwriting = !BCCrashesLogBuffer::isFree(slot);
  if (overwriting) BCLogVerbose(kTag, "Reached end of buffer. Next step is overwriting the oldest one.");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  BCCrashesLogBuffer::fill(slot, std::move(*archive), std::move(token), internalId, now);
  if (overwriting) BCLogVerbose(kTag, "Overwrote buffered log at index " + std::to_string(slot) + ".");
}

void BCCrashes::channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr& log,
                                                const std::string& internalId) {
  std::lock_guard hold(lock());
  for (int slot : BCCrashesLogBuffer::complete(internalId)) {
    BCLogVerbose(kTag, "Deleting a log from buffer with id " + internalId);
    if (BCCrashesLogBuffer::written()) {
      const std::string path = BCCrashesLogBuffer::bufferPath(slot);
      ::unlink(path.c_str());
      BCLogVerbose(kTag, "Deleted a log from Crashes Buffer (sid: " + (log ? log->sid().value_or("(null)") : "(null)") +
                             ", type: " + (log ? log->type().value_or("(null)") : "(null)") + ")");
      BCLogVerbose(kTag, "Deleted crash buffer file: " + path + ".");
    }
  }
  // A crash log is in the store now: its report file is no longer needed.
  if (auto errorLog = std::dynamic_pointer_cast<BCAppleErrorLog>(log); errorLog && errorLog->errorId) {
    auto found = filesAwaitingStorage_.find(*errorLog->errorId);
    if (found != filesAwaitingStorage_.end()) {
      deleteCrashReportWithFileURL(found->second);
      BCWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(*errorLog->errorId);
      filesAwaitingStorage_.erase(found);
    }
  }
}

void BCCrashes::processLogBufferAfterCrash() {
  // One "CrashesBuffer" unit per process, however often the configuration is updated.
  if (!bufferChannelUnit_ && channelGroup_) bufferChannelUnit_ = channelGroup_->channelUnitForGroupId(kBufferGroupId);
  if (!bufferChannelUnit_ && channelGroup_)
    bufferChannelUnit_ = channelGroup_->addChannelUnitWithConfiguration(
        std::make_shared<const BCChannelUnitConfiguration>(kBufferGroupId, 2, 1, 50, 1));
  auto entries = BCUtility::contentsOfDirectory(logBufferPathComponent_, {});
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!hasExtension(entry, BCCrashesLogBuffer::kBufferExtension)) continue;
    const std::string bytes = readText(entry);
    if (!bytes.empty()) {
      auto decoded = platform::KeyedUnarchiver::unarchive<BCAbstractLog>(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (decoded && *decoded) {
        const std::shared_ptr<BCAbstractLog>& log = *decoded;
        fs::path tokenPath = entry;
        tokenPath.replace_extension(BCCrashesLogBuffer::kTokenExtension);
        struct stat info {};
        if (::stat(tokenPath.c_str(), &info) == 0) {
          if (auto token = targetTokenEncrypter_->decryptString(readText(tokenPath)))
            log->addTransmissionTargetToken(*token);
          else
            BCLogError(kBCLogTag, "Failed to decrypt the target token.");
          ::unlink(tokenPath.c_str());
        }
        BCLogDebug(kTag, "Re-enqueueing buffered log, type: " + log->type().value_or("(null)") + ".");
        if (bufferChannelUnit_) bufferChannelUnit_->enqueueItem(log, 1);
      }
    }
    BCUtility::createFileAtPathComponent(logBufferPathComponent_ + "/" + entry.filename().string(), BCData{}, false,
                                         true);
  }
  // Tokens of slots whose logs did not come back must not travel with a later log of that slot.
  removeTokenFiles(*entries);
}

void BCCrashes::emptyLogBufferFiles() {
  auto entries = BCUtility::contentsOfDirectory(logBufferPathComponent_, {});
  if (!entries) {
    BCLogError(kTag, "Couldn't get files in the directory \"" + logBufferPathComponent_ + "\"");
    return;
  }
  for (const auto& entry : *entries) {
    if (!hasExtension(entry, BCCrashesLogBuffer::kBufferExtension)) continue;
    std::error_code ec;
    if (static_cast<std::int32_t>(fs::file_size(entry, ec)) > 0 && !ec)
      BCUtility::createFileAtPathComponent(logBufferPathComponent_ + "/" + entry.filename().string(), BCData{}, false,
                                           true);
  }
  removeTokenFiles(*entries);
}
