// A log brought back from the crash-time buffer whose own channel had stored it just before the
// crash: once that channel has sent its copy (and may have dropped it from the store), the
// recovered log is not stored again, and its buffer file is emptied.
#include <fstream>

#include "BeaconCrashes/Model/BCHandledErrorLog.h"
#include "BeaconCrashes/tests/crashes_test_support.h"

namespace fs = std::filesystem;

namespace {

// A channel group that hands out one recording unit for every group id.
class SingleUnitGroup : public BCChannelGroupProtocol {
 public:
  std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr&) override {
    return unit;
  }
  std::shared_ptr<BCChannelUnitProtocol> addChannelUnitWithConfiguration(
      const BCChannelUnitConfigurationPtr& configuration, const std::shared_ptr<BCIngestionProtocol>&) override {
    return addChannelUnitWithConfiguration(configuration);
  }
  std::shared_ptr<BCChannelUnitProtocol> channelUnitForGroupId(const std::string&) override { return nullptr; }
  void setLogUrl(const std::string&) override {}
  void setAppSecret(const std::optional<std::string>&) override {}
  void setMaxStorageSize(std::int64_t, std::function<void(bool)>) override {}
  void setEnabled(bool, bool) override {}
  void addDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
  void removeDelegate(const std::shared_ptr<BCChannelDelegate>&) override {}
  void pauseWithIdentifyingObject(const BCIdentifyingObject&) override {}
  void resumeWithIdentifyingObject(const BCIdentifyingObject&) override {}

  std::shared_ptr<RecordingChannelUnit> unit = std::make_shared<RecordingChannelUnit>();
};

// The "Crashes" channel that sends the copy it stored in the crashed run.
class NamedUnit : public RecordingChannelUnit {
 public:
  BCChannelUnitConfigurationPtr configuration() const override {
    return std::make_shared<const BCChannelUnitConfiguration>(BCCrashes::kServiceName, 2, 1, 1, 3);
  }
};

std::shared_ptr<BCHandledErrorLog> storedErrorLog(const std::string& id) {
  auto log = std::make_shared<BCHandledErrorLog>();
  log->errorId = id;
  log->exception = std::make_shared<BCException>();
  log->exception->type = "StoredError";
  log->setTimestamp(platform::Date(std::chrono::milliseconds(1797033600123)));
  log->setSid("session");
  return log;
}

using CrashesRecoveredCopyTest = CrashesServiceFixture;

TEST_F(CrashesRecoveredCopyTest, ARecoveredLogWhoseStoredCopyItsChannelSentIsNotStoredAgain) {
  auto log = storedErrorLog("6D0F3F52-1B8B-4C8E-9E43-21A3F0C1B0A7");
  // The crash-time writer left the log in slot 0.
  const fs::path file = telemetryDirectory() / "crasheslogbuffer" / "0.bccrasheslogbuffer";
  const auto archive = *platform::KeyedArchiver::archive(*log);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(archive.data()), archive.size());

  auto group = std::make_shared<SingleUnitGroup>();
  crashes->setChannelGroup(group);
  crashes->processLogBufferAfterCrash();
  const auto recovered = group->unit->items();
  ASSERT_EQ(recovered.size(), 1u);
  const BCLogPtr copy = recovered[0].log;

  // Its own channel sends the copy it stored before the crash, before the recovered one is saved.
  NamedUnit crashesUnit;
  crashes->channelWillSendLog(crashesUnit, log);
  EXPECT_TRUE(crashes->channelUnitShouldFilterLog(*group->unit, copy)) << "the log would arrive twice";
  crashes->channelDidCompleteEnqueueingLog(*group->unit, copy, "recovered");
  EXPECT_EQ(fs::file_size(file), 0u) << "the next start would bring it back";

  // A recovered log that no channel sent a copy of is stored.
  auto other = storedErrorLog("0B0F1E32-7A1C-4A1E-8F0D-5C2B8E9A4D61");
  const auto otherArchive = *platform::KeyedArchiver::archive(*other);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(otherArchive.data()), otherArchive.size());
  crashes->processLogBufferAfterCrash();
  const auto again = group->unit->items();
  ASSERT_EQ(again.size(), 2u);
  crashes->channelWillSendLog(crashesUnit, log);
  EXPECT_FALSE(crashes->channelUnitShouldFilterLog(*group->unit, again[1].log));
}

}  // namespace
