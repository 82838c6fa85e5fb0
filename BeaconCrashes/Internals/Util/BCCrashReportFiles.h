#pragma once
// The crash service's report files in "crashes": read within the size any report can have, kept
// aside when they must not be met again, decoded, and the markers beside them that count the
// decodings of a report that began and never ended (a report that ends the process that reads
// it). Also the records of one digest the take-over keeps there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BeaconCrashes/Model/BCErrorReport.h"
#include "platform/data/result.h"

class BCPMCrashReport;

namespace BCCrashReportFiles {

// The writer stops at 256 KiB: a file far above that is not a report.
inline constexpr std::size_t kMaxReportFileBytes = 4 * 262144;
// A report is kept aside unread once this many launches ended while working on it.
inline constexpr int kDecodingAttempts = 2;

// A report file's bytes: a regular file within the cap, read without following a link or waiting
// on a FIFO.
platform::Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path);

// Keeps the file aside as "<name>.corrupt-<time>[-n]" (logged with `why`); never deleted: one that
// cannot be renamed (a read-only folder) stays where it is.
void moveAside(const std::filesystem::path& path, const std::string& why);

// A report decoded, with the error report it gives.
struct Decoded {
  std::shared_ptr<BCPMCrashReport> report;
  BCErrorReportPtr errorReport;
};
platform::Result<Decoded> decode(const std::vector<std::uint8_t>& data);

// The marker beside a report file while a launch works on it (BCCrashReportGuard): how many
// launches took it and ended without finishing (0 without a marker; an empty one, from an older
// version, counts one). Marking clears anything but a regular file found at the marker's name.
std::filesystem::path markerOf(const std::filesystem::path& report);
int unfinishedDecodings(const std::filesystem::path& report);
bool markDecoding(const std::filesystem::path& report, int unfinishedBefore);
void unmarkDecoding(const std::filesystem::path& report);

// A count kept in a small file (the markers above, and the take-over's count of failed reads):
// read at most 64 bytes of a regular file, without following a link; 0 when there is none.
int countIn(const std::filesystem::path& file);
bool writeCount(const std::filesystem::path& file, int count);

// A record holding one SHA-256 digest (64 hexadecimal characters), read as a count is: anything
// else at the path (larger, a link, a FIFO, other characters) is no record.
std::optional<std::string> readDigest(const std::filesystem::path& record);

}  // namespace BCCrashReportFiles
