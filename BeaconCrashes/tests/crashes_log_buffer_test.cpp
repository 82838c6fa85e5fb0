// The crash-time log buffer: logs prepared but not stored reach their files in a crashing child
// (open, write and close only) with their tokens, and come back at the next start.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"
#include "BeaconCrashes/Model/BCErrorAttachmentLog.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "BeaconCrashes/tests/crashes_test_support.h"
#include "Beacon/Internals/Model/BCDevice.h"

namespace fs = std::filesystem;

namespace {

class RecordingChannelGroup : public BCChannelGroupProtocol {
 public:
  std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr& configuration) override {
    ++unitsAdded;
    lastConfiguration = configuration;
    units[configuration->groupId()] = bufferUnit;
    return bufferUnit;
  }
  std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr& configuration, const std::shared_ptr<BCIngestionProtocol>&) override {
    return addChannelUnitWithConfiguration(configuration);
  }
  std::shared_ptr<BCChannelUnitProtocol> channelUnitForGroupId(const std::string& groupId) override {
    auto found = units.find(groupId);
    return found == units.end() ? nullptr : found->second;
  }
  void setLogUrl(const std::string&) override {}
  void setAppSecret(const std::optional<std::string>&) override {}
  void setMaxStorageSize(std::int64_t, std::function<void(bool)>) override {}
  void setEnabled(bool, bool) override {}
  void addDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
  void removeDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
  void pauseWithIdentifyingObject(const BCIdentifyingObject&) override {}
  void resumeWithIdentifyingObject(const BCIdentifyingObject&) override {}

  std::shared_ptr<RecordingChannelUnit> bufferUnit = std::make_shared<RecordingChannelUnit>();
  std::map<std::string, std::shared_ptr<BCChannelUnitProtocol>> units;
  BCChannelUnitConfigurationPtr lastConfiguration;
  int unitsAdded = 0;
};

std::shared_ptr<BCHandledErrorLog> handledLog(const std::string& id) {
  auto log = std::make_shared<BCHandledErrorLog>();
  log->errorId = id;
  log->exception = std::make_shared<BCException>();
  log->exception->type = "E";
  log->setTimestamp(platform::Date(std::chrono::seconds(1797033600)));
  log->setSid("session-" + id);
  return log;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The crash-time writer, run in a child process the way a crash runs it: nothing else of the
// process runs, and the child ends without any clean-up.
void saveInChild() {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bc_save_log_buffer();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class CrashesLogBufferTest : public CrashesServiceFixture {
 protected:
  // The slot's files in this service's own folder.
  fs::path bufferFile(int slot) const { return BCCrashesLogBuffer::bufferPath(slot); }
  fs::path tokenFile(int slot) const { return BCCrashesLogBuffer::tokenPath(slot); }
  // Where an older version kept the slot's buffer file: directly in the buffer folder.
  fs::path olderVersionFile(int slot) const {
    return telemetryDirectory() / "crasheslogbuffer" / (std::to_string(slot) + ".bccrasheslogbuffer");
  }
  void prepare(const BCLogPtr& log, const std::string& internalId) {
    crashes->channelDidPrepareLog(*unit, log, internalId, 1);
  }
};

TEST_F(CrashesLogBufferTest, BufferedLogsSurviveACrashWithTheirTokensAndComeBackOnTheirOwnChannel) {
  std::vector<std::shared_ptr<BCHandledErrorLog>> logs;
  for (int i = 0; i < 4; ++i) logs.push_back(handledLog("log" + std::to_string(i)));
  logs[1]->addTransmissionTargetToken("token-one");
  logs[3]->addTransmissionTargetToken("token-three");
  for (int i = 0; i < 4; ++i) prepare(logs[i], "internal" + std::to_string(i));
  // A token file left from an earlier crash of slot 2, whose log now has no token.
  std::ofstream(tokenFile(2)) << "stale";
  // Crash logs and attachments never enter the buffer.
  prepare(std::make_shared<BCAppleErrorLog>(), "crash");
  prepare(BCErrorAttachmentLog::attachmentWithText("a", "a.txt"), "attachment");

  saveInChild();
  for (int slot = 0; slot < BCCrashesLogBuffer::kSlotCount; ++slot) {
    struct stat info {};
    ASSERT_EQ(::stat(bufferFile(slot).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << slot;
    EXPECT_EQ(info.st_size > 0, slot < 4) << slot;
  }
  EXPECT_TRUE(fs::exists(tokenFile(1)));
  EXPECT_TRUE(fs::exists(tokenFile(3)));
  EXPECT_FALSE(fs::exists(tokenFile(0)));
  EXPECT_FALSE(fs::exists(tokenFile(2))) << "a stale token would travel with another log";
  EXPECT_EQ(readAll(tokenFile(1)).find("token-one"), std::string::npos) << "tokens are stored encrypted";

  // The next start: the crashed service's folder is taken over.
  std::vector<fs::path> buffers, tokens;
  for (int slot = 0; slot < 4; ++slot) {
    buffers.push_back(bufferFile(slot));
    tokens.push_back(tokenFile(slot));
  }
  crashes = std::make_shared<BCCrashes>();
  auto group = std::make_shared<RecordingChannelGroup>();
  crashes->setChannelGroup(group);
  crashes->processLogBufferAfterCrash();
  ASSERT_EQ(group->unitsAdded, 1);
  EXPECT_EQ(group->lastConfiguration->groupId(), "CrashesBuffer");
  EXPECT_EQ(group->lastConfiguration->batchSizeLimit(), 50u);
  const auto back = group->bufferUnit->items();
  ASSERT_EQ(back.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(back[i].log->isEqual(*logs[i])) << i;
    EXPECT_EQ(back[i].flags, 1u);
    EXPECT_EQ(back[i].log->transmissionTargetTokens(), logs[i]->transmissionTargetTokens()) << i;
  }
  // Until the channel has stored them, the files keep them: a launch that ends now brings them
  // back at the next one.
  for (int slot = 0; slot < 4; ++slot) EXPECT_GT(fs::file_size(buffers[slot]), 0u) << slot;
  EXPECT_TRUE(fs::exists(tokens[1]));
  // A log the store refused stays in its file; the others leave it, and then the folder goes.
  crashes->channelDidFinishEnqueueingLog(*group->bufferUnit, back[0].log, "refused", BCEnqueueOutcome::Refused);
  EXPECT_GT(fs::file_size(buffers[0]), 0u);
  for (std::size_t i = 1; i < back.size(); ++i)
    crashes->channelDidCompleteEnqueueingLog(*group->bufferUnit, back[i].log, "stored");
  for (int slot = 1; slot < 4; ++slot) {
    EXPECT_EQ(fs::file_size(buffers[slot]), 0u);
    EXPECT_FALSE(fs::exists(tokens[slot]));
  }
  EXPECT_TRUE(fs::exists(buffers[0].parent_path())) << "the refused log's folder stays";
  crashes->processLogBufferAfterCrash();
  ASSERT_EQ(group->bufferUnit->items().size(), 5u) << "the refused log comes back";
  crashes->channelDidCompleteEnqueueingLog(*group->bufferUnit, group->bufferUnit->items()[4].log, "stored");
  EXPECT_FALSE(fs::exists(buffers[0].parent_path())) << "a folder whose logs are all stored goes";
  // Another configuration update reads the (now empty) buffer with the same unit.
  crashes->processLogBufferAfterCrash();
  EXPECT_EQ(group->unitsAdded, 1);
  EXPECT_EQ(group->bufferUnit->items().size(), 5u);
}

// The folders of this process's descriptors (as the kernel lists them) whose names start with
// `prefix`.
std::set<std::string> heldFolders(const std::string& prefix) {
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.filename().string().rfind(prefix, 0) == 0) held.insert(target.filename().string());
  }
  return held;
}

// Twenty ended copies left a log each: a launch holds sixteen of their folders at once (one
// descriptor each) while it brings their logs back, and the other four at a later start, once
// those are let go.
TEST_F(CrashesLogBufferTest, AtMostSixteenFoldersOfEndedCopiesAreHeldAtOnce) {
  BCCrashesModelClasses::registerAll();
  constexpr int kEnded = 20;
  for (int i = 0; i < kEnded; ++i) {
    const fs::path ended = telemetryDirectory() / "crasheslogbuffer" / ("buffer-ended-" + std::to_string(i));
    ASSERT_TRUE(fs::create_directory(ended));
    const auto archive = *platform::KeyedArchiver::archive(*handledLog("ended-" + std::to_string(i)));
    std::ofstream(ended / "0.bccrasheslogbuffer", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  }
  auto group = std::make_shared<RecordingChannelGroup>();
  crashes->setChannelGroup(group);
  crashes->processLogBufferAfterCrash();
  EXPECT_EQ(heldFolders("buffer-ended-").size(), 16u);
  const auto first = group->bufferUnit->items();
  ASSERT_EQ(first.size(), 16u);

  for (const auto& item : first) crashes->channelDidCompleteEnqueueingLog(*group->bufferUnit, item.log, "stored");
  EXPECT_TRUE(heldFolders("buffer-ended-").empty()) << "a folder whose logs are stored is let go";
  crashes->processLogBufferAfterCrash();
  EXPECT_EQ(heldFolders("buffer-ended-").size(), 4u);
  std::set<std::string> back;
  for (const auto& item : group->bufferUnit->items())
    back.insert(*std::dynamic_pointer_cast<BCHandledErrorLog>(item.log)->errorId);
  EXPECT_EQ(back.size(), static_cast<std::size_t>(kEnded)) << "every ended copy's log comes back once";
  EXPECT_EQ(group->bufferUnit->items().size(), static_cast<std::size_t>(kEnded));
}

TEST_F(CrashesLogBufferTest, TheSixtyFirstLogOverwritesTheOldestSlotAndTiesGoToTheLowerIndex) {
  for (int i = 0; i < BCCrashesLogBuffer::kSlotCount; ++i)
    BCCrashesLogBuffer::fill(i, std::vector<std::uint8_t>{1}, "", "id" + std::to_string(i),
                             100.0 + (i == 7 || i == 3 ? -50 : i));
  EXPECT_EQ(BCCrashesLogBuffer::chooseSlot(), 3);
  BCCrashesLogBuffer::fill(3, std::vector<std::uint8_t>{2}, "", "new", 500);
  EXPECT_EQ(BCCrashesLogBuffer::chooseSlot(), 7);

  crashes = std::make_shared<BCCrashes>();  // empties every slot
  for (int i = 0; i < BCCrashesLogBuffer::kSlotCount + 1; ++i)
    prepare(handledLog("l" + std::to_string(i)), "i" + std::to_string(i));
  EXPECT_EQ(BCCrashesLogBuffer::internalId(0), "i60") << "the slot filled first was overwritten";
  EXPECT_EQ(BCCrashesLogBuffer::internalId(1), "i1");
}

TEST_F(CrashesLogBufferTest, CompletionFreesTheSlotAndRemovesItsFileOnlyAfterACrashTimeSave) {
  auto log = handledLog("a");
  prepare(log, "A");
  prepare(handledLog("b"), "B");
  crashes->channelDidCompleteEnqueueingLog(*unit, log, "A");
  EXPECT_TRUE(BCCrashesLogBuffer::isFree(0));
  EXPECT_FALSE(BCCrashesLogBuffer::isFree(1));
  EXPECT_TRUE(fs::exists(bufferFile(0))) << "without a crash-time save nothing on disk changes";

  BCCrashesLogBuffer::resetWrittenForTesting();
  bc_save_log_buffer();  // in this process: the crash-time writer has run here
  crashes->channelDidCompleteEnqueueingLog(*unit, log, "B");
  EXPECT_FALSE(fs::exists(bufferFile(1)));
  EXPECT_TRUE(fs::exists(bufferFile(0)));
  BCCrashesLogBuffer::resetWrittenForTesting();
}

TEST_F(CrashesLogBufferTest, ADisabledServiceBuffersNothing) {
  BCUserDefaults::shared().setObject(platform::Value(false), crashes->isEnabledKey());
  prepare(handledLog("a"), "A");
  EXPECT_TRUE(BCCrashesLogBuffer::isFree(0));
  BCUserDefaults::shared().removeObjectForKey(crashes->isEnabledKey());
}

TEST_F(CrashesLogBufferTest, HostileOrForeignBufferFilesAreEmptiedAndNothingIsEnqueued) {
  // A torn archive, bytes that are no archive, and a well-formed archive of a record that is no log.
  auto log = handledLog("a");
  auto archive = *platform::KeyedArchiver::archive(*log);
  archive.resize(archive.size() / 2);
  std::ofstream(olderVersionFile(0), std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), archive.size());
  std::ofstream(olderVersionFile(1)) << "KXAR garbage";
  BCException exception;
  exception.type = "not a log";
  const auto foreign = *platform::KeyedArchiver::archive(exception);
  std::ofstream(olderVersionFile(2), std::ios::binary)
      .write(reinterpret_cast<const char*>(foreign.data()), foreign.size());

  auto group = std::make_shared<RecordingChannelGroup>();
  crashes->setChannelGroup(group);
  crashes->processLogBufferAfterCrash();
  EXPECT_TRUE(group->bufferUnit->items().empty());
  for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(fs::file_size(olderVersionFile(slot)), 0u);
}

TEST_F(CrashesLogBufferTest, ASaveWhileAnotherThreadRefillsSlotsWritesWholeArchivesOnly) {
  BCCrashesModelClasses::registerAll();
  std::vector<std::vector<std::uint8_t>> archives;
  for (int size : {10, 300, 3000}) {
    auto log = handledLog(std::string(static_cast<std::size_t>(size), 'x'));
    archives.push_back(*platform::KeyedArchiver::archive(*log));
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned n = 0; !stop; ++n)
      BCCrashesLogBuffer::fill(static_cast<int>(n % 8), archives[n % archives.size()], n % 2 ? "tok" : "", "id", n);
  });
  for (int round = 0; round < 20; ++round) {
    saveInChild();
    for (int slot = 0; slot < 8; ++slot) {
      const std::string bytes = readAll(bufferFile(slot));
      if (bytes.empty()) continue;
      auto decoded = platform::KeyedUnarchiver::unarchive<BCAbstractLog>(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      EXPECT_TRUE(decoded) << "slot " << slot << " round " << round;
    }
  }
  stop = true;
  writer.join();
}

TEST_F(CrashesLogBufferTest, CrashTimeItemWritesAreCompleteAndPrivate) {
  const fs::path path = folder_.path() / "item";
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(bc_save_log_buffer_item(big.data(), big.size(), path.c_str()));
  EXPECT_EQ(fs::file_size(path), big.size());
  ASSERT_TRUE(bc_save_log_buffer_item("ab", 2, path.c_str()));
  EXPECT_EQ(readAll(path), "ab") << "truncated, not overwritten in place";
  EXPECT_FALSE(bc_save_log_buffer_item("ab", 2, (folder_.path() / "missing" / "item").c_str()));
}

// A hard link to another file at a slot's name (the buffer's names are fixed, so they can be taken
// ahead): the crash-time write gives the name a file of its own, the other file keeps its content.
TEST_F(CrashesLogBufferTest, CrashTimeItemWriteNeverWritesThroughAHardLink) {
  const fs::path mine = folder_.path() / "mine";
  const fs::path slot = folder_.path() / "0.bccrasheslogbuffer";
  std::ofstream(mine) << "ORIGINAL";
  fs::create_hard_link(mine, slot);
  ASSERT_TRUE(bc_save_log_buffer_item("archive", 7, slot.c_str()));
  EXPECT_EQ(readAll(mine), "ORIGINAL");
  EXPECT_EQ(readAll(slot), "archive");
  EXPECT_EQ(fs::hard_link_count(mine), 1u);
  EXPECT_EQ(fs::hard_link_count(slot), 1u);
}

}  // namespace
