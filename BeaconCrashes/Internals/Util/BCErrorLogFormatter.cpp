/*
 * Turns a decoded crash report into the service's error log, and a log into an error report.
 * errorLogFromCrashReport gathers process details, the crashed thread, times, signal and exception
 * data. It then builds every thread with formatted frames, the crashed thread's registers, and the
 * binary images that belong to the app or contain a recorded address. Every string taken from the
 * report passes through UTF-8 sanitizing, and image and process paths also through
 * anonymizedPathFromPath. errorReportFromLog reduces a log to the report's fields, adding the
 * install id and the device for the log's timestamp.
 */
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Context/BCDeviceTracker.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconCrashes/Internals/Util/BCWrapperExceptionManager.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "platform/crypto/uuid.h"
#include "platform/text/utf16.h"

namespace {

constexpr const char* kFormatterTag = "BeaconCrashes";
// The report's operating-system value whose symbols carry a leading "_" added by the compiler.
constexpr std::int32_t kOperatingSystemSimulator = 2;
// The typeEncoding value for which an image's codeType type and subtype are used for the log's
// architecture fields.
constexpr std::int32_t kMachTypeEncoding = 1;

// Maps the report's architecture value to a code type. An unknown value answers none, which leaves
// is64bit false, so addresses are then padded to 8 digits.
std::optional<std::uint64_t> cpuTypeForArchitecture(std::int32_t architecture) {
  switch (architecture) {
    case 0: return 7;
    case 1: return 16777223;
    case 2: return 12;
    case 3: return 18;
    case 5: return 12;
    default: return std::nullopt;
  }
}

// A report's seconds since 1970 as a date, or none when the date's nanosecond count cannot hold
// them (past the year 2262, or before 1677): such a value is damage, not a time. One second is
// kept free at either end for the sub-second moves made on crash times.
std::optional<platform::Date> dateFromReportSeconds(std::int64_t seconds) {
  // The largest whole-second count a Date can hold, less one; the same bound is applied to
  // negative values.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Date::duration::max()).count() - 1;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return platform::Date(std::chrono::seconds(seconds));
}

std::optional<platform::Date> dateFromReportSeconds(std::uint64_t seconds) {
  // Values above INT64_MAX are rejected before the cast, which would otherwise turn them negative
  // (2^63 would become INT64_MIN).
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return dateFromReportSeconds(static_cast<std::int64_t>(seconds));
}

// Whether a sorted list holds an address in [start, end].
bool sortedHasAddressWithin(const std::vector<std::uint64_t>& sorted, std::uint64_t start, std::uint64_t end) {
  // lower_bound finds the first address not below start; the range holds an address only if that
  // one is also not past end. For sorted {10, 50} and [20, 40], it finds 50, which is past 40, so
  // the answer is false. The list must be sorted ascending.
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), start);
  return first != sorted.end() && *first <= end;
}

std::string lower(std::string text) {
  // Characters go through unsigned char because std::tolower on a negative char value is
  // undefined. Only single bytes are lowered.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// rfind starting at position 0 can only match at the very start.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// snprintf cuts the output at 255 characters.
std::string format(const char* pattern, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// Replaces the user-name component in every "<root><name>/" of the path ("/home/", "/Users/"),
// left to right without overlap. One pass over the text: a path from a damaged report can be
// any length, and must cost neither stack nor more than linear time.
std::string hideUserFolders(const std::string& path, const std::string& root) {
  std::string result;
  result.reserve(path.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t match = path.find(root, from);
    if (match == std::string::npos) break;
    // Example: "/Users/ann/x/Users/bob/y" with root "/Users/" becomes
    // "/Users/USER/x/Users/USER/y". A name with no slash after it, as in "/home/ann", is left as
    // it is.
    const std::size_t name = match + root.size();
    const std::size_t slash = path.find('/', name);
    if (slash == std::string::npos) break;
    if (slash == name) {  // an empty name: no match here, look again one character on
      // For "/home//a" the root at 0 has an empty name, so one character is copied and the search
      // resumes at 1. No root is found after that, and the path comes out unchanged.
      result.append(path, from, match + 1 - from);
      from = match + 1;
      continue;
    }
    result.append(path, from, match - from);
    result += root + "USER/";
    from = slash + 1;
  }
  result.append(path, from, std::string::npos);
  return result;
}

// Text read from a report (names, paths, reasons) comes from outside: it enters the log as
// valid UTF-8, every invalid sequence replaced by U+FFFD, so the log can always be sent.
std::string text(const std::string& bytes) { return platform::sanitizeUtf8(bytes); }

}  // namespace

std::string BCErrorLogFormatter::anonymizedPathFromPath(const std::string& path) {
  if (path.empty()) return "";
  // Order matters: "/Users/" paths, then the HOME folder, then "/home/" paths. Any other path that
  // contains "Users" is dropped entirely, and only the rest pass through unchanged.
  if (startsWith(path, "/Users/")) return hideUserFolders(path, "/Users/");
  // A home folder somewhere else: its last component is the user's name.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/' && home[1] != '\0') {
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Folders under "/home/" are left to hideUserFolders below. Example: HOME "/var/lib/ann" and
    // path "/var/lib/ann/app/bin" give "/var/lib/USER/app/bin"; HOME "/ann" gives "/USER/app/bin".
    if (startsWith(path, folder + "/") && !startsWith(folder, "/home/")) {
      const std::string parent = std::filesystem::path(folder).parent_path().string();
      return (parent == "/" ? std::string() : parent) + "/USER/" + path.substr(folder.size() + 1);
    }
  }
  if (startsWith(path, "/home/")) return hideUserFolders(path, "/home/");
  if (path.find("Users") != std::string::npos) return "";
  return path;
}

BCErrorLogFormatter::ImageType BCErrorLogFormatter::imageTypeForImagePath(
    const std::optional<std::string>& imagePath, const std::optional<std::string>& processPath) {
  if (!imagePath || !processPath) return kImageTypeOther;
  // Only this copy is lexically normalized; the raw lowercased image and process paths are used
  // for the prefix and equality tests.
  const std::string standardized = lower(std::filesystem::path(*imagePath).lexically_normal().string());
  const std::string image = lower(*imagePath);
  const std::string process = lower(*processPath);
  if (standardized.find(".app/") != std::string::npos) {
    // A Swift runtime dylib inside a bundle's Frameworks counts as a system image (Other), not as
    // part of the app.
    const bool bundledRuntime = standardized.find("frameworks/libswift") != std::string::npos &&
                                standardized.size() >= 6 &&
                                standardized.compare(standardized.size() - 6, 6, ".dylib") == 0;
    if (!bundledRuntime)
      return standardized == process || startsWith(image, process) ? kImageTypeExecutable : kImageTypeApplication;
    return kImageTypeOther;
  }
  // No bundles here: the executable itself, or an image installed beside it.
  if (standardized == process || image == process) return kImageTypeExecutable;
  // Example: process "/opt/app/bin/tool" and image "/opt/app/bin/libx.so" give the install
  // directory "/opt/app/bin", so the image is Application. A process in "/" never matches.
  const std::string installDirectory = std::filesystem::path(process).parent_path().string();
  if (!installDirectory.empty() && installDirectory != "/" && startsWith(standardized, installDirectory + "/"))
    return kImageTypeApplication;
  return kImageTypeOther;
}

std::string BCErrorLogFormatter::formatAddress(std::uint64_t address, bool is64bit) {
  // Zero-padded lowercase hex: 0x1f with is64bit gives "0x000000000000001f". Wider values are not
  // cut to the width.
  return format("0x%0*" PRIx64, is64bit ? 16 : 8, address);
}

std::string BCErrorLogFormatter::uuidRefToString(const BCPMCrashReport& report) {
  // Requires uuidRef to be set. Dashes go before bytes 4, 6, 8 and 10, so 16 bytes give the
  // 8-4-4-4-12 form in uppercase hex.
  const auto& uuid = *report.uuidRef();
  std::string text;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += format("%02X", uuid[i]);
  }
  return text;
}

std::string BCErrorLogFormatter::errorIdForCrashReport(const BCPMCrashReport& report) {
  if (report.uuidRef()) return uuidRefToString(report);
  // Without a report UUID each call makes a new random id, or an empty one when generation fails.
  auto fresh = platform::uuidV4String();
  return fresh ? *fresh : std::string();
}

std::optional<std::uint64_t> BCErrorLogFormatter::extractCodeTypeFromReport(const BCPMCrashReport& report) {
  // The first image decides: its own code type if it has the right encoding, otherwise the system
  // architecture if that maps. Only when neither is usable does the next image get a turn; with no
  // images the answer is none.
  for (const auto& image : report.images()) {
    if (image->codeType() && image->codeType()->typeEncoding() == kMachTypeEncoding) return image->codeType()->type();
    if (report.systemInfo())
      if (auto type = cpuTypeForArchitecture(report.systemInfo()->architecture())) return type;
  }
  return std::nullopt;
}

bool BCErrorLogFormatter::isCodeType64bit(std::optional<std::uint64_t> codeType) {
  // Only these two code type values count as 64-bit; none counts as 32-bit.
  return codeType && (*codeType == 16777228 || *codeType == 16777223);
}

std::string BCErrorLogFormatter::formatStackFrame(const BCPMCrashReportStackFrameInfo& frame,
                                                  const BCPMCrashReport& report) {
  const std::uint64_t pointer = frame.instructionPointer();
  const auto image = report.imageForAddress(pointer);
  const std::uint64_t base = image ? image->imageBaseAddress() : 0;
  const std::uint64_t offset = image ? pointer - base : 0;
  const std::optional<std::string> processPath =
      report.processInfo() ? report.processInfo()->processPath() : std::nullopt;
  const ImageType type =
      imageTypeForImagePath(image ? std::optional<std::string>(image->imageName()) : std::nullopt, processPath);
  // App and executable images, and frames without symbol info, get "0x<base> + <decimal offset>".
  // A frame in no image gives "0x0 + 0".
  if (type != kImageTypeOther || !frame.symbolInfo())
    return format("0x%" PRIx64 " + %" PRId64, base, static_cast<std::int64_t>(offset));
  std::string name = text(frame.symbolInfo()->symbolName());
  // A single "_" is kept. A leading underscore is stripped only for the simulator operating
  // system; elsewhere it stays, with a warning.
  if (name.size() >= 2 && name[0] == '_') {
    if (report.systemInfo() && report.systemInfo()->operatingSystem() == kOperatingSystemSimulator)
      name.erase(0, 1);
    else
      BCLogWarning(kFormatterTag, "Symbol prefix rules are unknown for this OS!");
  }
  // Offset from the symbol's start in decimal: pointer 0x1010 with start 0x1000 gives "name + 16".
  return name + format(" + %" PRId64, static_cast<std::int64_t>(pointer - frame.symbolInfo()->startAddress()));
}

std::vector<BCThreadPtr> BCErrorLogFormatter::extractThreadsFromReport(const BCPMCrashReport& report,
                                                                       bool hasCrashedThread,
                                                                       std::int64_t crashedThreadNumber, bool is64bit) {
  BCExceptionPtr exception;
  const auto& info = report.exceptionInfo();
  // The exception record is built only when the exception info has at least one frame. Its frames
  // carry addresses only, with no code text.
  if (info && info->stackFrames() && !info->stackFrames()->empty()) {
    exception = std::make_shared<BCException>();
    exception->message = text(info->exceptionReason());
    exception->type = text(info->exceptionName());
    // An exception with an empty name takes the signal's name as its type.
    if (info->exceptionName().empty() && report.signalInfo()) exception->type = text(report.signalInfo()->name());
    exception->frames = std::vector<BCStackFramePtr>{};
    for (const auto& frame : *info->stackFrames()) {
      auto record = std::make_shared<BCStackFrame>();
      record->address = formatAddress(frame->instructionPointer(), is64bit);
      exception->frames->push_back(std::move(record));
    }
  }
  std::vector<BCThreadPtr> threads;
  for (const auto& thread : report.threads()) {
    auto record = std::make_shared<BCThread>();
    record->threadId = thread->threadNumber();
    // The same exception object is attached only to the thread whose number matches the crashed
    // thread.
    if (hasCrashedThread && exception && thread->threadNumber() == crashedThreadNumber) record->exception = exception;
    for (const auto& frame : thread->stackFrames()) {
      auto entry = std::make_shared<BCStackFrame>();
      entry->address = formatAddress(frame->instructionPointer(), is64bit);
      entry->code = formatStackFrame(*frame, report);
      record->frames->push_back(std::move(entry));
    }
    threads.push_back(std::move(record));
  }
  return threads;
}

std::vector<std::uint64_t> BCErrorLogFormatter::addressesFromReport(const BCPMCrashReport& report) {
  std::vector<std::uint64_t> addresses;
  const auto& info = report.exceptionInfo();
  if (info && info->stackFrames())
    for (const auto& frame : *info->stackFrames()) addresses.push_back(frame->instructionPointer());
  for (const auto& thread : report.threads()) {
    for (const auto& frame : thread->stackFrames()) addresses.push_back(frame->instructionPointer());
    // Register values count as addresses too, so an image that a register points into is kept
    // among the binaries.
    for (const auto& reg : thread->registers()) addresses.push_back(reg->registerValue());
  }
  return addresses;
}

bool BCErrorLogFormatter::isBinaryWithStart(std::uint64_t start, std::uint64_t end,
                                            const std::vector<std::uint64_t>& addresses) {
  // Linear and inclusive at both ends, and it needs no sorting; extractBinaryImagesFromReport uses
  // the sorted search instead.
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](std::uint64_t address) { return address >= start && address <= end; });
}

std::vector<BCBinaryPtr> BCErrorLogFormatter::extractBinaryImagesFromReport(const BCPMCrashReport& report,
                                                                            std::optional<std::uint64_t> codeType,
                                                                            bool is64bit) {
  std::vector<std::uint64_t> addresses = addressesFromReport(report);
  // Sorted so each image's range check is a binary search.
  std::sort(addresses.begin(), addresses.end());
  auto images = report.images();
  // A stable sort keeps report order among images with equal base addresses.
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a->imageBaseAddress() < b->imageBaseAddress(); });
  const std::optional<std::string> processPath =
      report.processInfo() ? report.processInfo()->processPath() : std::nullopt;
  std::vector<BCBinaryPtr> binaries;
  for (const auto& image : images) {
    const std::uint64_t base = image->imageBaseAddress();
    // A size of 0 is taken as 1, so end equals base; base 0x1000 with size 0x200 gives end 0x11ff.
    const std::uint64_t end = base + (image->imageSize() == 0 ? 1 : image->imageSize()) - 1;
    const ImageType type = imageTypeForImagePath(image->imageName(), processPath);
    // System images are kept only when some recorded frame, exception frame or register value lies
    // within them.
    if (type == kImageTypeOther && !sortedHasAddressWithin(addresses, base, end)) continue;
    auto binary = std::make_shared<BCBinary>();
    binary->startAddress = formatAddress(base, is64bit);
    binary->endAddress = formatAddress(end, is64bit);
    binary->path = text(anonymizedPathFromPath(image->imageName()));
    binary->name = image->imageName().empty() ? std::string("???")
                                              : text(std::filesystem::path(image->imageName()).filename().string());
    binary->binaryId = text(image->imageUUID().value_or("???"));
    // Every binary gets the report-wide code type; only the variant comes from the image, and it
    // is 0 when the image has no code type.
    binary->primaryArchitectureId = codeType;
    binary->architectureVariantId = image->codeType() ? image->codeType()->subtype() : 0;
    binaries.push_back(std::move(binary));
  }
  return binaries;
}

BCAppleErrorLogPtr BCErrorLogFormatter::errorLogFromCrashReport(const BCPMCrashReport& report) {
  auto log = std::make_shared<BCAppleErrorLog>();
  const auto codeType = extractCodeTypeFromReport(report);
  const bool is64bit = isCodeType64bit(codeType);
  log->errorId = errorIdForCrashReport(report);

  // Placeholders stay when the report has no process info; parentProcessId is then left unset.
  log->processId = 0;
  log->processName = "???";
  log->parentProcessName = "???";
  log->applicationPath = "???";
  if (const auto& process = report.processInfo()) {
    log->processId = process->processID();
    if (process->processName()) log->processName = text(*process->processName());
    if (process->processPath()) log->applicationPath = text(anonymizedPathFromPath(*process->processPath()));
    if (process->parentProcessName()) log->parentProcessName = text(*process->parentProcessName());
    log->parentProcessId = process->parentProcessID();
  }

  std::shared_ptr<BCPMCrashReportThreadInfo> crashed;
  for (const auto& thread : report.threads())
    if (thread->crashed()) {
      // The first thread flagged as crashed wins; with none, errorThreadId is 0 and no exception
      // or registers are attached.
      crashed = thread;
      break;
    }
  log->errorThreadId = crashed ? crashed->threadNumber() : 0;
  log->fatal = true;

  // A report without a crash time leaves the timestamp to the channel (the time of sending)
  // instead of claiming 1970.
  std::optional<platform::Date> crashTime;
  if (report.systemInfo() && report.systemInfo()->timestamp())
    crashTime = dateFromReportSeconds(*report.systemInfo()->timestamp());
  if (report.processInfo() && report.processInfo()->processStartTime())
    log->appLaunchTimestamp = dateFromReportSeconds(*report.processInfo()->processStartTime());
  // Without a process start time, the launch time falls back to the crash time, or stays unset if
  // that is missing too.
  if (!log->appLaunchTimestamp) log->appLaunchTimestamp = crashTime;
  // The report keeps whole seconds, and so does the log: moving the time to the end of its second
  // could carry it past the start of the next launch, whose session and user it would then get.
  if (crashTime) log->setTimestamp(*crashTime);

  // There is no break, so each matching image overwrites these fields and the last one wins.
  for (const auto& image : report.images())
    if (image->codeType() && image->codeType()->typeEncoding() == kMachTypeEncoding) {
      log->primaryArchitectureId = image->codeType()->type();
      log->architectureVariantId = image->codeType()->subtype();
    }

  if (const auto& signal = report.signalInfo()) {
    log->osExceptionType = text(signal->name());
    log->osExceptionCode = signal->code();
    // Unpadded lowercase hex, unlike formatAddress.
    log->osExceptionAddress = format("0x%" PRIx64, signal->address());
  }
  if (const auto& exception = report.exceptionInfo()) {
    log->exceptionReason = text(exception->exceptionReason());
    log->exceptionType = text(exception->exceptionName());
  }
  // The selector register names an Objective-C method name section of the crashed image; the
  // ELF images of this platform have none, so there is never a value to show.
  log->threads = extractThreadsFromReport(report, crashed != nullptr, crashed ? crashed->threadNumber() : 0, is64bit);
  // Keyed by sanitized name, so registers with the same name keep the last value.
  std::map<std::string, std::string> registers;
  if (crashed)
    for (const auto& reg : crashed->registers())
      registers[text(reg->registerName())] = formatAddress(reg->registerValue(), is64bit);
  log->registers = std::move(registers);
  log->binaries = extractBinaryImagesFromReport(report, codeType, is64bit);
  // The device is looked up for the log's timestamp, which is the crash time when the report had a
  // valid one.
  log->setDevice(BCDeviceTracker::sharedInstance()->deviceForTimestamp(log->timestamp()));
  // A wrapper exception saved under this report's UUID string supplies the log's model exception.
  if (report.uuidRef())
    if (auto wrapper = BCWrapperExceptionManager::loadWrapperExceptionWithUUIDString(uuidRefToString(report)))
      log->exception = wrapper->modelException;
  return log;
}

BCErrorReportPtr BCErrorLogFormatter::errorReportFromCrashReport(const std::shared_ptr<BCPMCrashReport>& report) {
  // A null report answers null instead of a report.
  if (!report) return nullptr;
  return errorReportFromLog(*errorLogFromCrashReport(*report));
}

BCErrorReportPtr BCErrorLogFormatter::errorReportFromLog(const BCAppleErrorLog& log) {
  std::string installId = BCBeacon::sharedInstance()->installId();
  // The device is looked up again for the log's timestamp, and an unset process id becomes 0.
  return std::make_shared<BCErrorReport>(log.errorId, installId, log.osExceptionType, log.exceptionType,
                                         log.exceptionReason, log.appLaunchTimestamp, log.timestamp(),
                                         BCDeviceTracker::sharedInstance()->deviceForTimestamp(log.timestamp()),
                                         log.processId.value_or(0));
}
