// The crash report reader: turns the bytes of one crash report file into immutable value
// objects. Runs in an ordinary process (never at crash time); failures are errors of the
// "PMCrashReporterErrorDomain" with code 2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/net_error.h"

// Every field is set once by the constructor and read back only through const getters, so nothing
// in the class changes after construction and one instance can be shared by several holders.
class BCPMCrashReportSystemInfo {
 public:
  // The string arguments are taken by value and moved into the fields, so a caller passing a
  // temporary pays no copy. The build and the timestamp may be absent; the version and both
  // numeric codes may not.
  BCPMCrashReportSystemInfo(int32_t operatingSystem, std::string operatingSystemVersion,
                            std::optional<std::string> operatingSystemBuild, int32_t architecture,
                            std::optional<int64_t> timestamp)
      : operatingSystem_(operatingSystem),
        operatingSystemVersion_(std::move(operatingSystemVersion)),
        operatingSystemBuild_(std::move(operatingSystemBuild)),
        architecture_(architecture),
        timestamp_(timestamp) {}
  // Returned exactly as the constructor received it; this header attaches no names to its values.
  int32_t operatingSystem() const { return operatingSystem_; }
  const std::string& operatingSystemVersion() const { return operatingSystemVersion_; }
  const std::optional<std::string>& operatingSystemBuild() const { return operatingSystemBuild_; }
  int32_t architecture() const { return architecture_; }
  // Seconds since 1970; none when the report holds 0.
  std::optional<int64_t> timestamp() const { return timestamp_; }

 private:
  int32_t operatingSystem_;
  std::string operatingSystemVersion_;
  std::optional<std::string> operatingSystemBuild_;
  int32_t architecture_;
  std::optional<int64_t> timestamp_;
};

// The identifier and version are always present as strings (an empty one is still a value), while
// the marketing version is the only field here that may be absent.
class BCPMCrashReportApplicationInfo {
 public:
  BCPMCrashReportApplicationInfo(std::string identifier, std::string version, std::optional<std::string> marketing)
      : identifier_(std::move(identifier)), version_(std::move(version)), marketing_(std::move(marketing)) {}
  const std::string& applicationIdentifier() const { return identifier_; }
  const std::string& applicationVersion() const { return version_; }
  const std::optional<std::string>& applicationMarketingVersion() const { return marketing_; }

 private:
  std::string identifier_, version_;
  std::optional<std::string> marketing_;
};

// Both process IDs are plain numbers with no absent state. The names, the path and the start time
// may each be missing on their own, and native is a flag fixed at construction.
class BCPMCrashReportProcessInfo {
 public:
  BCPMCrashReportProcessInfo(std::optional<std::string> processName, uint64_t processID,
                             std::optional<std::string> processPath, std::optional<uint64_t> processStartTime,
                             std::optional<std::string> parentProcessName, uint64_t parentProcessID, bool native)
      : processName_(std::move(processName)),
        processID_(processID),
        processPath_(std::move(processPath)),
        processStartTime_(processStartTime),
        parentProcessName_(std::move(parentProcessName)),
        parentProcessID_(parentProcessID),
        native_(native) {}
  const std::optional<std::string>& processName() const { return processName_; }
  uint64_t processID() const { return processID_; }
  const std::optional<std::string>& processPath() const { return processPath_; }
  std::optional<uint64_t> processStartTime() const { return processStartTime_; }
  const std::optional<std::string>& parentProcessName() const { return parentProcessName_; }
  uint64_t parentProcessID() const { return parentProcessID_; }
  bool native() const { return native_; }

 private:
  std::optional<std::string> processName_;
  uint64_t processID_;
  std::optional<std::string> processPath_;
  std::optional<uint64_t> processStartTime_;
  std::optional<std::string> parentProcessName_;
  uint64_t parentProcessID_;
  bool native_;
};

// One instance can have several owners: the machine info holds one through shared_ptr, and each
// binary image holds one as its code type.
class BCPMCrashReportProcessorInfo {
 public:
  BCPMCrashReportProcessorInfo(int32_t typeEncoding, uint64_t type, uint64_t subtype)
      : typeEncoding_(typeEncoding), type_(type), subtype_(subtype) {}
  int32_t typeEncoding() const { return typeEncoding_; }
  uint64_t type() const { return type_; }
  uint64_t subtype() const { return subtype_; }

 private:
  int32_t typeEncoding_;
  uint64_t type_, subtype_;
};

// Physical and logical processor counts are kept separately. The model name may be absent, and the
// processor info is held by shared_ptr, so it can be the same object a binary image refers to.
class BCPMCrashReportMachineInfo {
 public:
  BCPMCrashReportMachineInfo(std::optional<std::string> modelName,
                             std::shared_ptr<BCPMCrashReportProcessorInfo> processorInfo, uint64_t processorCount,
                             uint64_t logicalProcessorCount)
      : modelName_(std::move(modelName)),
        processorInfo_(std::move(processorInfo)),
        processorCount_(processorCount),
        logicalProcessorCount_(logicalProcessorCount) {}
  const std::optional<std::string>& modelName() const { return modelName_; }
  const std::shared_ptr<BCPMCrashReportProcessorInfo>& processorInfo() const { return processorInfo_; }
  uint64_t processorCount() const { return processorCount_; }
  uint64_t logicalProcessorCount() const { return logicalProcessorCount_; }

 private:
  std::optional<std::string> modelName_;
  std::shared_ptr<BCPMCrashReportProcessorInfo> processorInfo_;
  uint64_t processorCount_, logicalProcessorCount_;
};

// The signal name and code are kept as text, and the address as a raw 64-bit number.
class BCPMCrashReportSignalInfo {
 public:
  BCPMCrashReportSignalInfo(std::string name, std::string code, uint64_t address)
      : name_(std::move(name)), code_(std::move(code)), address_(address) {}
  const std::string& name() const { return name_; }
  const std::string& code() const { return code_; }
  uint64_t address() const { return address_; }

 private:
  std::string name_, code_;
  uint64_t address_;
};

// The codes are a vector, so any number of them, including none, is kept as given next to the
// exception type.
class BCPMCrashReportMachExceptionInfo {
 public:
  BCPMCrashReportMachExceptionInfo(uint64_t type, std::vector<uint64_t> codes)
      : type_(type), codes_(std::move(codes)) {}
  uint64_t type() const { return type_; }
  const std::vector<uint64_t>& codes() const { return codes_; }

 private:
  uint64_t type_;
  std::vector<uint64_t> codes_;
};

class BCPMCrashReportSymbolInfo {
 public:
  BCPMCrashReportSymbolInfo(std::string symbolName, uint64_t startAddress, uint64_t endAddress)
      : symbolName_(std::move(symbolName)), startAddress_(startAddress), endAddress_(endAddress) {}
  const std::string& symbolName() const { return symbolName_; }
  uint64_t startAddress() const { return startAddress_; }
  uint64_t endAddress() const { return endAddress_; }

 private:
  std::string symbolName_;
  uint64_t startAddress_, endAddress_;
};

// A frame holds only its instruction pointer plus shared symbol data, so several frames inside one
// function can refer to one symbol object.
class BCPMCrashReportStackFrameInfo {
 public:
  BCPMCrashReportStackFrameInfo(uint64_t instructionPointer, std::shared_ptr<BCPMCrashReportSymbolInfo> symbolInfo)
      : instructionPointer_(instructionPointer), symbolInfo_(std::move(symbolInfo)) {}
  uint64_t instructionPointer() const { return instructionPointer_; }
  const std::shared_ptr<BCPMCrashReportSymbolInfo>& symbolInfo() const { return symbolInfo_; }

 private:
  uint64_t instructionPointer_;
  std::shared_ptr<BCPMCrashReportSymbolInfo> symbolInfo_;
};

class BCPMCrashReportRegisterInfo {
 public:
  BCPMCrashReportRegisterInfo(std::string registerName, uint64_t registerValue)
      : registerName_(std::move(registerName)), registerValue_(registerValue) {}
  const std::string& registerName() const { return registerName_; }
  uint64_t registerValue() const { return registerValue_; }

 private:
  std::string registerName_;
  uint64_t registerValue_;
};

// Threads are numbered by a signed 64-bit value. Frames and registers are kept in the order the
// constructor received them, and crashed marks the thread the report names as the crashed one.
class BCPMCrashReportThreadInfo {
 public:
  BCPMCrashReportThreadInfo(int64_t threadNumber,
                            std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>> stackFrames, bool crashed,
                            std::vector<std::shared_ptr<BCPMCrashReportRegisterInfo>> registers)
      : threadNumber_(threadNumber),
        stackFrames_(std::move(stackFrames)),
        crashed_(crashed),
        registers_(std::move(registers)) {}
  int64_t threadNumber() const { return threadNumber_; }
  const std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>>& stackFrames() const { return stackFrames_; }
  bool crashed() const { return crashed_; }
  const std::vector<std::shared_ptr<BCPMCrashReportRegisterInfo>>& registers() const { return registers_; }

 private:
  int64_t threadNumber_;
  std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>> stackFrames_;
  bool crashed_;
  std::vector<std::shared_ptr<BCPMCrashReportRegisterInfo>> registers_;
};

// The base address and size give the image's span, which BCPMCrashReport turns into its image
// ranges for imageForAddress. The code type is a processor info that may be shared with other
// holders.
class BCPMCrashReportBinaryImageInfo {
 public:
  // Unlike the other value classes, this constructor is defined out of line and takes the UUID as
  // a pointer to raw bytes. Because uuid_ has no setter, this constructor is the only place that
  // turns those bytes into the text imageUUID returns; for example, the bytes 0xAB, 0x01 become
  // "ab01".
  BCPMCrashReportBinaryImageInfo(std::shared_ptr<BCPMCrashReportProcessorInfo> codeType, uint64_t baseAddress,
                                 uint64_t size, std::string name, const std::vector<uint8_t>* uuid);
  const std::shared_ptr<BCPMCrashReportProcessorInfo>& codeType() const { return codeType_; }
  uint64_t imageBaseAddress() const { return baseAddress_; }
  uint64_t imageSize() const { return size_; }
  const std::string& imageName() const { return name_; }
  // Gives the same answer as imageUUID().has_value(), for callers that only need to know whether a
  // UUID is present.
  bool hasImageUUID() const { return uuid_.has_value(); }
  // Lower-case hexadecimal, two digits per byte.
  const std::optional<std::string>& imageUUID() const { return uuid_; }

 private:
  std::shared_ptr<BCPMCrashReportProcessorInfo> codeType_;
  uint64_t baseAddress_, size_;
  std::string name_;
  std::optional<std::string> uuid_;
};

// The name and reason are required strings; the frame list is the only optional part.
class BCPMCrashReportExceptionInfo {
 public:
  BCPMCrashReportExceptionInfo(std::string name, std::string reason,
                               std::optional<std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>>> stackFrames)
      : name_(std::move(name)), reason_(std::move(reason)), stackFrames_(std::move(stackFrames)) {}
  const std::string& exceptionName() const { return name_; }
  const std::string& exceptionReason() const { return reason_; }
  // None (not an empty list) when the exception carries no frames.
  const std::optional<std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>>>& stackFrames() const {
    return stackFrames_;
  }

 private:
  std::string name_, reason_;
  std::optional<std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>>> stackFrames_;
};

// The root of a parsed report. It owns each section through shared_ptr and hands out const
// references, so a section object stays alive as long as anyone holds a copy, even after the
// report itself is gone. The default constructor is private, so instances come only through
// initWithData.
class BCPMCrashReport {
 public:
  // The report, or null with *error (when given) set.
  static std::shared_ptr<BCPMCrashReport> initWithData(const uint8_t* data, size_t length, platform::Error* error);
  // A convenience overload that forwards the vector's buffer and size. An empty vector therefore
  // arrives as length 0 and gets the same handling as the pointer form.
  static std::shared_ptr<BCPMCrashReport> initWithData(const std::vector<uint8_t>& data, platform::Error* error) {
    return initWithData(data.data(), data.size(), error);
  }

  // Each getter returns a reference to the stored shared_ptr, so no reference count changes unless
  // the caller copies it, and the reference is valid only while the report lives.
  const std::shared_ptr<BCPMCrashReportSystemInfo>& systemInfo() const { return systemInfo_; }
  const std::shared_ptr<BCPMCrashReportMachineInfo>& machineInfo() const { return machineInfo_; }
  const std::shared_ptr<BCPMCrashReportApplicationInfo>& applicationInfo() const { return applicationInfo_; }
  const std::shared_ptr<BCPMCrashReportProcessInfo>& processInfo() const { return processInfo_; }
  const std::shared_ptr<BCPMCrashReportSignalInfo>& signalInfo() const { return signalInfo_; }
  const std::shared_ptr<BCPMCrashReportMachExceptionInfo>& machExceptionInfo() const { return machExceptionInfo_; }
  const std::vector<std::shared_ptr<BCPMCrashReportThreadInfo>>& threads() const { return threads_; }
  const std::vector<std::shared_ptr<BCPMCrashReportBinaryImageInfo>>& images() const { return images_; }
  const std::shared_ptr<BCPMCrashReportExceptionInfo>& exceptionInfo() const { return exceptionInfo_; }
  // Threads of the crashed process that the report does not hold (it holds at most 512).
  uint32_t threadsLeftOut() const { return threadsLeftOut_; }
  // The report's 16 UUID bytes, when it has them.
  const std::optional<std::array<uint8_t, 16>>& uuidRef() const { return uuid_; }
  // These three tests only compare the pointer with null. The machine, process and exception
  // sections are the only ones given such a test.
  bool hasMachineInfo() const { return machineInfo_ != nullptr; }
  bool hasProcessInfo() const { return processInfo_ != nullptr; }
  bool hasExceptionInfo() const { return exceptionInfo_ != nullptr; }

  // The first image, in report order, with base <= address < base + size. A search over the
  // address ranges, each owned by the image that wins it, made once when the report is read.
  std::shared_ptr<BCPMCrashReportBinaryImageInfo> imageForAddress(uint64_t address) const;

 private:
  // Kept private so callers cannot make an empty, half-filled report; the friend builder below
  // fills the fields.
  BCPMCrashReport() = default;
  // The builder gets access to the private fields, which is how a report is filled even though the
  // class has no setters.
  friend struct BCPMCrashReportBuilder;

  std::shared_ptr<BCPMCrashReportSystemInfo> systemInfo_;
  std::shared_ptr<BCPMCrashReportMachineInfo> machineInfo_;
  std::shared_ptr<BCPMCrashReportApplicationInfo> applicationInfo_;
  std::shared_ptr<BCPMCrashReportProcessInfo> processInfo_;
  std::shared_ptr<BCPMCrashReportSignalInfo> signalInfo_;
  std::shared_ptr<BCPMCrashReportMachExceptionInfo> machExceptionInfo_;
  std::vector<std::shared_ptr<BCPMCrashReportThreadInfo>> threads_;
  // The order here matters. imageForAddress favours the earlier of two overlapping images, and
  // ImageRange::image indexes into this vector, so the vector must not be reordered once the
  // ranges are built.
  std::vector<std::shared_ptr<BCPMCrashReportBinaryImageInfo>> images_;
  std::shared_ptr<BCPMCrashReportExceptionInfo> exceptionInfo_;
  std::optional<std::array<uint8_t, 16>> uuid_;
  // Starts at 0, so a report whose builder never sets it claims that no threads were left out.
  uint32_t threadsLeftOut_ = 0;

  // Disjoint address ranges in ascending order, each with the index of the image it belongs to.
  struct ImageRange {
    // For example, an image with base 0x1000 and size 0x100 gives first 0x1000 and last 0x10FF.
    // With an inclusive end, an image that reaches the top of the 64-bit space needs no end value
    // of base + size, which would wrap around to 0.
    uint64_t first, last;  // both inclusive
    // An index into images_ rather than a pointer to the image, so it names the right image only
    // while images_ keeps its order.
    size_t image;
  };
  // Because the ranges are ascending and disjoint, a lookup can locate the single range with first
  // <= address and then test address <= last. Overlaps are settled beforehand in favour of the
  // earlier image. For example, if image 0 spans 0x1000–0x1FFF and image 1 spans 0x1800–0x27FF,
  // the ranges become 0x1000–0x1FFF for image 0 and 0x2000–0x27FF for image 1, so the address
  // 0x1900 finds image 0.
  std::vector<ImageRange> imageRanges_;
};
