/*
 * Renders a BCPMCrashReport as plain text in a fixed order: header fields, signal, uncaught
 * exception backtrace, every thread's backtrace, the crashed thread's registers, then binary
 * images. code_type is decided once per report, and its lp64 flag sets the width of every address
 * printed. formatStackFrame builds the lines of both the exception backtrace and the thread
 * backtraces. formatReport turns the finished text into bytes, either unchanged or reduced to
 * ASCII.
 */
#include "PMCrashReporter/Source/pmcrash_text_formatter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/app/system_log.h"

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tries a 256-byte stack buffer first. When the output doesn't fit, vsnprintf still returns the
// full length, so the string is sized n + 1 for the terminator, written a second time and trimmed
// to n. For example, a 300-character result gives n = 300: resize to 301, write, resize to 300. A
// negative n yields an empty string.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[256];
  va_list copy;
  // The first vsnprintf consumes its va_list, so it works on a copy and the second pass still has
  // the untouched args.
  va_copy(copy, args);
  const int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string out;
  if (n < (int)sizeof small) {
    out.assign(small, n > 0 ? (size_t)n : 0);
  } else {
    out.resize((size_t)n + 1);
    vsnprintf(out.data(), out.size(), fmt, args);
    out.resize((size_t)n);
  }
  va_end(args);
  return out;
}

const std::string kUnknown = "???";

std::string or_unknown(const std::optional<std::string>& text) { return text ? *text : kUnknown; }

// A path with no slash is returned whole, and one that ends in a slash gives an empty string.
std::string last_path_component(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Characters (code points) of UTF-8 text.
size_t utf8_length(const std::string& text) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so "é" (two bytes) counts 1;
  // padding is then measured in characters, not bytes.
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// Numbers without a case are printed as well, for example 3 gives "Unknown (3)".
std::string os_name(int32_t os) {
  switch (os) {
    case 0: return "Mac OS X";
    case 1: return "iPhone OS";
    case 2: return "Mac OS X";
    case 4: return "Apple tvOS";
    case 5: return "Linux";
    default: return format("Unknown (%d)", os);
  }
}

struct CodeType {
  std::string name;
  bool lp64;
};

// The first image that has a code type with encoding 1 and a listed type decides. Other images are
// skipped, and when none matches, the system architecture is used instead. An unknown architecture
// counts as 64-bit, so its addresses get 16 hex digits.
CodeType code_type(const BCPMCrashReport& report) {
  for (const auto& image : report.images()) {
    const auto& ct = image->codeType();
    if (!ct || ct->typeEncoding() != 1) continue;
    switch (ct->type()) {
      case 7: return {"X86", false};
      case 12: return {"ARM", false};
      case 18: return {"PPC", false};
      case 0x1000007: return {"X86-64", true};
      case 0x100000C: return {"ARM-64", true};
      default: break;
    }
  }
  const int32_t arch = report.systemInfo()->architecture();
  switch (arch) {
    case 0: return {"X86", false};
    case 1: return {"X86-64", true};
    case 2: return {"ARM", false};
    case 3: return {"PPC", false};
    case 5: return {"ARM", false};
    default: return {format("Unknown (%d)", arch), true};
  }
}

std::string image_arch(const BCPMCrashReportBinaryImageInfo& image) {
  const auto& ct = image.codeType();
  if (!ct || ct->typeEncoding() != 1) return kUnknown;
  switch (ct->type()) {
    case 7: return "i386";
    case 12:
      switch (ct->subtype()) {
        case 6: return "armv6";
        case 9: return "armv7";
        case 11: return "armv7s";
        default: return "arm-unknown";
      }
    case 18: return "powerpc";
    case 0x1000007: return "x86_64";
    case 0x100000C:
      switch (ct->subtype()) {
        case 0: return "arm64";
        case 13: return "armv8";
        default: return "arm64-unknown";
      }
    default: return kUnknown;
  }
}

// Uppercase hex in groups of 8-4-4-4-12 bytes' digits, in array order.
std::string uuid_text(const std::array<uint8_t, 16>& u) {
  return format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2], u[3], u[4],
                u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

std::string date_text(const std::optional<int64_t>& seconds) {
  if (!seconds) return kUnknown;
  const time_t t = (time_t)*seconds;
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return kUnknown;
  char buffer[64];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buffer;
}

}  // namespace

// With symbol info the frame reads "name + distance from the symbol's start". Without it, it reads
// the image base plus the offset into the image. For example, ip 0x1234 in an image based at
// 0x1000 gives "0x1000 + 564". When no image holds ip, base and offset stay 0.
std::string BCPMCrashReportTextFormatter::formatStackFrame(const BCPMCrashReportStackFrameInfo& frame,
                                                           int64_t frameIndex, const BCPMCrashReport& report,
                                                           bool lp64) {
  const uint64_t ip = frame.instructionPointer();
  std::string image_name = kUnknown;
  uint64_t base = 0;
  uint64_t offset = 0;
  if (auto image = report.imageForAddress(ip)) {
    image_name = last_path_component(image->imageName());
    base = image->imageBaseAddress();
    offset = ip - base;
  }
  std::string symbol;
  if (const auto& info = frame.symbolInfo()) {
    std::string name = info->symbolName();
    const int32_t os = report.systemInfo()->operatingSystem();
    // A leading underscore is dropped for operating systems 0, 1, 2 and 4 and kept for 5; any
    // other one keeps it and logs a warning. A name of just "_" is left alone.
    if (name.size() >= 2 && name[0] == '_') {
      if (os == 0 || os == 1 || os == 2 || os == 4)
        name = name.substr(1);
      else if (os != 5)
        platform::systemLog(platform::SystemLogPriority::Warning, "PMCrashReporter",
                            "Symbol prefix rules are unknown for this OS!");
    }
    symbol = format("%s + %lld", name.c_str(), (long long)(ip - info->startAddress()));
  } else {
    symbol = format("0x%llx + %lld", (unsigned long long)base, (long long)offset);
  }
  // One buffer for the whole line: a report may hold tens of thousands of frames.
  char index_text[32], address_text[32];
  // Left-justified in four columns, so frame 7 becomes "7   ".
  snprintf(index_text, sizeof index_text, "%-4lld", (long long)frameIndex);
  snprintf(address_text, sizeof address_text, " 0x%0*llx ", lp64 ? 16 : 8, (unsigned long long)ip);
  const size_t name_length = utf8_length(image_name);
  std::string out;
  out.reserve(64 + image_name.size() + symbol.size());
  out += index_text;
  out += image_name;
  // Names of 35 or more characters are not cut, so the address column shifts right on those lines.
  if (name_length < 35) out.append(35 - name_length, ' ');
  out += address_text;
  out += symbol;
  return out;
}

std::string BCPMCrashReportTextFormatter::stringValueForCrashReport(const BCPMCrashReport& report,
                                                                    BCPMCrashReportTextFormat) {
  std::string text;
  auto line = [&](const std::string& s) {
    text += s;
    text += '\n';
  };
  const CodeType ct = code_type(report);
  const auto& process = report.processInfo();
  const auto& app = report.applicationInfo();
  const auto& system = report.systemInfo();

  line("Incident Identifier: " + (report.uuidRef() ? uuid_text(*report.uuidRef()) : kUnknown));
  line("CrashReporter Key:   TODO");
  line("Hardware Model:      " + (report.machineInfo() ? or_unknown(report.machineInfo()->modelName()) : kUnknown));
  line("Process:         " + (process ? or_unknown(process->processName()) : kUnknown) + " [" +
       (process ? std::to_string(process->processID()) : kUnknown) + "]");
  line("Path:            " + (process ? or_unknown(process->processPath()) : kUnknown));
  line("Identifier:      " + app->applicationIdentifier());
  line("Version:         " + (app->applicationMarketingVersion()
                                  ? *app->applicationMarketingVersion() + " (" + app->applicationVersion() + ")"
                                  : app->applicationVersion()));
  line("Code Type:       " + ct.name);
  line("Parent Process:  " + (process ? or_unknown(process->parentProcessName()) : kUnknown) + " [" +
       (process ? std::to_string(process->parentProcessID()) : kUnknown) + "]");
  line("");
  line("Date/Time:       " + date_text(system->timestamp()));
  line("OS Version:      " + os_name(system->operatingSystem()) + " " + system->operatingSystemVersion() + " (" +
       or_unknown(system->operatingSystemBuild()) + ")");
  line("Report Version:  104");
  line("");
  const auto& signal = report.signalInfo();
  line("Exception Type:  " + signal->name());
  line("Exception Codes: " + signal->code() + format(" at 0x%llx", (unsigned long long)signal->address()));

  // The header names the first crashed thread, while the register dump uses the last one; with a
  // single crashed thread they are the same.
  std::shared_ptr<BCPMCrashReportThreadInfo> first_crashed, last_crashed;
  for (const auto& thread : report.threads()) {
    if (!thread->crashed()) continue;
    if (!first_crashed) first_crashed = thread;
    last_crashed = thread;
  }
  if (first_crashed) line(format("Crashed Thread:  %lld", (long long)first_crashed->threadNumber()));
  line("");

  if (const auto& exception = report.exceptionInfo()) {
    line("Application Specific Information:");
    line("*** Terminating app due to uncaught exception '" + exception->exceptionName() + "', reason: '" +
         exception->exceptionReason() + "'");
    line("");
    // The backtrace section appears only when frames exist and the list isn't empty.
    if (exception->stackFrames() && !exception->stackFrames()->empty()) {
      line("Last Exception Backtrace:");
      int64_t index = 0;
      for (const auto& frame : *exception->stackFrames()) line(formatStackFrame(*frame, index++, report, ct.lp64));
      line("");
    }
  }

  for (const auto& thread : report.threads()) {
    line(format(thread->crashed() ? "Thread %lld Crashed:" : "Thread %lld:", (long long)thread->threadNumber()));
    int64_t index = 0;
    for (const auto& frame : thread->stackFrames()) line(formatStackFrame(*frame, index++, report, ct.lp64));
    line("");
  }
  // Only a count is printed for threads the report did not store.
  if (report.threadsLeftOut() > 0) {
    line(format("%u more threads were not written", (unsigned)report.threadsLeftOut()));
    line("");
  }

  if (last_crashed) {
    line(format("Thread %lld crashed with ", (long long)last_crashed->threadNumber()) + ct.name + " Thread State:");
    const auto& machine = report.machineInfo();
    // The mask drops the high byte of the type, so both 12 and 0x100000C count as ARM; on those,
    // register r12 is printed as "ip".
    const bool arm = machine && machine->processorInfo() && machine->processorInfo()->typeEncoding() == 1 &&
                     (machine->processorInfo()->type() & 0xFFFFFF) == 12;
    size_t column = 0;
    for (const auto& reg : last_crashed->registers()) {
      const std::string name = arm && reg->registerName() == "r12" ? "ip" : reg->registerName();
      text += format(ct.lp64 ? "%6s: 0x%016llx " : "%6s: 0x%08llx ", name.c_str(),
                     (unsigned long long)reg->registerValue());
      // Four registers per row. A partial last row still gets its newline: 10 registers give rows
      // of 4, 4 and 2.
      if (++column % 4 == 0) text += "\n";
    }
    if (column % 4 != 0) text += "\n";
    line("");
  }

  line("Binary Images:");
  std::vector<std::shared_ptr<BCPMCrashReportBinaryImageInfo>> images = report.images();
  // Sorting a copy by base address; stable_sort keeps report order for equal bases.
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a->imageBaseAddress() < b->imageBaseAddress(); });
  for (const auto& image : images) {
    const uint64_t base = image->imageBaseAddress();
    // The end is inclusive, and a size of 0 counts as 1, so such an image prints with end equal to
    // base.
    const uint64_t end = base + std::max<uint64_t>(image->imageSize(), 1) - 1;
    // "+" marks the image whose name equals the process path exactly.
    const bool is_process = process && process->processPath() && *process->processPath() == image->imageName();
    text += format(ct.lp64 ? "%#18llx - %#18llx " : "%#10llx - %#10llx ", (unsigned long long)base,
                   (unsigned long long)end);
    line(std::string(is_process ? "+" : " ") + last_path_component(image->imageName()) + " " + image_arch(*image) +
         "  <" + or_unknown(image->imageUUID()) + "> " + image->imageName());
  }
  return text;
}

// In ASCII mode, bytes below 0x80 are copied and each UTF-8 lead byte becomes "?", while
// continuation bytes are dropped, so "é" turns into one "?". Any other encoding returns the UTF-8
// bytes unchanged.
std::vector<uint8_t> BCPMCrashReportTextFormatter::formatReport(const BCPMCrashReport& report, platform::Error*) {
  const std::string text = stringValueForCrashReport(report, textFormat_);
  std::vector<uint8_t> bytes;
  if (stringEncoding_ == PMCrashStringEncodingASCII) {
    // Lossy: one "?" for each character outside ASCII.
    for (size_t i = 0; i < text.size(); i++) {
      const unsigned char c = (unsigned char)text[i];
      if (c < 0x80)
        bytes.push_back(c);
      else if ((c & 0xC0) != 0x80)
        bytes.push_back('?');
    }
    return bytes;
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}
