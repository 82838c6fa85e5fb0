/*
 * Decodes a serialized crash report into a BCPMCrashReport object graph. initWithData checks an
 * 8-byte header (a 7-byte magic followed by a version byte that must be 1) and unpacks the rest
 * with protobuf-c. It then hands the message to BCPMCrashReportBuilder::build, which copies each
 * section and throws InvalidReport at the first missing required field. initWithData catches that
 * exception and turns its text into an error result. The builder also precomputes sorted,
 * non-overlapping image ranges so that imageForAddress needs only a binary search.
 */
#include "PMCrashReporter/Source/pmcrash_report.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>

#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_report.pb-c.h"

namespace {

using Report = Pmcrash__CrashReport;

struct MessageDeleter {
  // The message was unpacked with a null allocator, so it is freed with a null allocator too. This
  // runs when initWithData's unique_ptr goes out of scope, on success and on a thrown failure
  // alike.
  void operator()(Report* report) const { pmcrash__crash_report__free_unpacked(report, nullptr); }
};

// A failed section: carries the error text out of the extraction steps.
struct InvalidReport {
  std::string text;
};

// Only InvalidReport is caught in initWithData. Any other exception thrown while building passes
// out of it.
[[noreturn]] void fail(const std::string& text) { throw InvalidReport{text}; }

// A null field becomes nullopt. An empty C string stays present as an empty std::string.
std::optional<std::string> optional_string(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// An enumeration field as the number on the wire. The decoder stores whatever number the file
// holds, so the field is read as an integer: loading a value no enumerator names through the
// enumeration type is undefined. The number is kept as it was read, one no enumerator names
// included: whoever shows it says which value it was, and whoever acts on it treats any number it
// does not know as unknown.
template <typename Enum>
int32_t enum_value(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int32_t), "protobuf-c stores enumerations in 32 bits");
  int32_t raw;
  memcpy(&raw, &field, sizeof raw);
  return raw;
}

int32_t operating_system(const Pmcrash__CrashReport__SystemInfo* system) {
  return enum_value(system->operating_system);
}

int32_t architecture(const Pmcrash__CrashReport__SystemInfo* system) { return enum_value(system->architecture); }

std::shared_ptr<BCPMCrashReportProcessorInfo> extractProcessorInfo(const Pmcrash__CrashReport__Processor* p) {
  // The encoding is kept as its raw wire number. type and subtype are passed unchanged.
  return std::make_shared<BCPMCrashReportProcessorInfo>(enum_value(p->encoding), p->type, p->subtype);
}

std::shared_ptr<BCPMCrashReportSymbolInfo> extractSymbolInfo(const Pmcrash__CrashReport__Symbol* s) {
  if (s->name == nullptr) fail("Missing symbol name in symbol record");
  // An absent end address becomes 0. A missing name rejects the whole report, not just the frame.
  return std::make_shared<BCPMCrashReportSymbolInfo>(s->name, s->start_address,
                                                     s->has_end_address ? s->end_address : 0);
}

std::shared_ptr<BCPMCrashReportStackFrameInfo> extractStackFrameInfo(
    const Pmcrash__CrashReport__Thread__StackFrame* f) {
  std::shared_ptr<BCPMCrashReportSymbolInfo> symbol;
  // A frame may lack a symbol, but a symbol present without a name fails the whole report through
  // extractSymbolInfo.
  if (f->symbol != nullptr) symbol = extractSymbolInfo(f->symbol);
  return std::make_shared<BCPMCrashReportStackFrameInfo>(f->pc, std::move(symbol));
}

}  // namespace

BCPMCrashReportBinaryImageInfo::BCPMCrashReportBinaryImageInfo(std::shared_ptr<BCPMCrashReportProcessorInfo> codeType,
                                                               uint64_t baseAddress, uint64_t size, std::string name,
                                                               const std::vector<uint8_t>* uuid)
    : codeType_(std::move(codeType)), baseAddress_(baseAddress), size_(size), name_(std::move(name)) {
  // A null or empty UUID leaves uuid_ unset. Otherwise each byte becomes two lowercase hex digits
  // with no separators, so bytes {0xab, 0x01} become "ab01".
  if (uuid != nullptr && !uuid->empty()) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : *uuid) {
      text.push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 0xf]);
    }
    uuid_ = std::move(text);
  }
}

struct BCPMCrashReportBuilder {
  // Splits the address space at every image's ends and gives each piece to the earliest image (in
  // report order) that covers it, so a lookup is one binary search and still answers "the first
  // image that contains the address" when images overlap.
  static std::vector<BCPMCrashReport::ImageRange> image_ranges(
      const std::vector<std::shared_ptr<BCPMCrashReportBinaryImageInfo>>& images) {
    struct Edge {
      uint64_t at;  // first address of a piece
      bool opens;
      size_t image;
    };
    std::vector<Edge> edges;
    edges.reserve(images.size() * 2);
    for (size_t i = 0; i < images.size(); i++) {
      const uint64_t base = images[i]->imageBaseAddress();
      const uint64_t size = images[i]->imageSize();
      // A zero-size image produces no edges and can never be returned by imageForAddress.
      if (size == 0) continue;
      edges.push_back({base, true, i});
      // The end is saturated rather than wrapped. With base 0xFFFFFFFFFFFFF000 and size 0x2000,
      // last is UINT64_MAX, so no closing edge is added and the image stays open up to the top of
      // the address space.
      const uint64_t last = size - 1 > UINT64_MAX - base ? UINT64_MAX : base + (size - 1);
      if (last != UINT64_MAX) edges.push_back({last + 1, false, i});
    }
    // Only the address is compared. The order among edges at one address does not matter, because
    // all of them are applied before that piece is emitted.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
    std::vector<BCPMCrashReport::ImageRange> ranges;
    // std::set keeps indices in ascending order, so begin() is the earliest image in report order.
    std::set<size_t> open;  // images covering the current piece, earliest first
    for (size_t e = 0; e < edges.size();) {
      const uint64_t at = edges[e].at;
      for (; e < edges.size() && edges[e].at == at; e++) {
        if (edges[e].opens)
          open.insert(edges[e].image);
        else
          open.erase(edges[e].image);
      }
      // No image covers this stretch, so it is left as a gap and imageForAddress returns null for
      // it.
      if (open.empty()) continue;
      const uint64_t last = e < edges.size() ? edges[e].at - 1 : UINT64_MAX;
      const size_t winner = *open.begin();
      // Adjacent pieces with the same winner merge. For example, image 0 spans 0x1000–0x1fff and
      // image 1 spans 0x1800–0x2fff. The pieces 0x1000–0x17ff and 0x1800–0x1fff both go to image 0
      // and merge into one range. 0x2000–0x2fff goes to image 1.
      if (!ranges.empty() && ranges.back().image == winner && ranges.back().last + 1 == at)
        ranges.back().last = last;
      else
        ranges.push_back({at, last, winner});
    }
    return ranges;
  }

  // Sections are copied in a fixed order, and the first failing check throws and abandons the
  // partly filled report. System info, application info, signal, at least one thread and at least
  // one image are required. Machine, process, Mach exception and exception info are optional.
  static void build(BCPMCrashReport* out, const Report* m) {
    if (m->report_info != nullptr && m->report_info->has_uuid) {
      // A UUID that is present must be exactly 16 bytes. Other lengths reject the report rather
      // than being truncated or padded.
      if (m->report_info->uuid.len != 16) fail("Report UUID value is not a standard 16 bytes");
      std::array<uint8_t, 16> uuid;
      memcpy(uuid.data(), m->report_info->uuid.data, 16);
      out->uuid_ = uuid;
    }

    const auto* system = m->system_info;
    if (system == nullptr) fail("Crash report is missing System Information section");
    if (system->os_version == nullptr) fail("Crash report is missing System Information OS version field");
    out->systemInfo_ = std::make_shared<BCPMCrashReportSystemInfo>(
        operating_system(system), system->os_version, optional_string(system->os_build), architecture(system),
        system->timestamp != 0 ? std::optional<int64_t>(system->timestamp) : std::nullopt);

    if (const auto* machine = m->machine_info) {
      out->machineInfo_ = std::make_shared<BCPMCrashReportMachineInfo>(
          optional_string(machine->model), machine->processor ? extractProcessorInfo(machine->processor) : nullptr,
          machine->processor_count, machine->logical_processor_count);
    }

    const auto* app = m->application_info;
    if (app == nullptr) fail("Crash report is missing Application Information section");
    if (app->identifier == nullptr) fail("Crash report is missing Application Information app identifier field");
    if (app->version == nullptr) fail("Crash report is missing Application Information app version field");
    out->applicationInfo_ = std::make_shared<BCPMCrashReportApplicationInfo>(app->identifier, app->version,
                                                                             optional_string(app->marketing_version));

    if (const auto* process = m->process_info) {
      out->processInfo_ = std::make_shared<BCPMCrashReportProcessInfo>(
          optional_string(process->process_name), process->process_id, optional_string(process->process_path),
          process->has_start_time ? std::optional<uint64_t>(process->start_time) : std::nullopt,
          optional_string(process->parent_process_name), process->parent_process_id, process->native);
    }

    const auto* signal = m->signal;
    if (signal == nullptr) fail("Crash report is missing Signal Information section");
    if (signal->name == nullptr) fail("Crash report is missing signal name field");
    if (signal->code == nullptr) fail("Crash report is missing signal code field");
    out->signalInfo_ = std::make_shared<BCPMCrashReportSignalInfo>(signal->name, signal->code, signal->address);
    if (const auto* mach = signal->mach_exception) {
      // At most 255 Mach exception codes are accepted.
      if (mach->n_codes >= 256) fail("Crash report includes too many Mach Exception codes");
      out->machExceptionInfo_ = std::make_shared<BCPMCrashReportMachExceptionInfo>(
          mach->type, std::vector<uint64_t>(mach->codes, mach->codes + mach->n_codes));
    }

    if (m->n_threads == 0) fail("Crash report is missing thread state information");
    // Without the has_ flag, threads_left_out is 0.
    out->threadsLeftOut_ = m->has_threads_left_out ? m->threads_left_out : 0;
    for (size_t t = 0; t < m->n_threads; t++) {
      const auto* thread = m->threads[t];
      std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>> frames;
      for (size_t i = 0; i < thread->n_frames; i++) frames.push_back(extractStackFrameInfo(thread->frames[i]));
      std::vector<std::shared_ptr<BCPMCrashReportRegisterInfo>> registers;
      for (size_t i = 0; i < thread->n_registers; i++) {
        if (thread->registers[i]->name == nullptr) fail("Missing register name in register value");
        registers.push_back(
            std::make_shared<BCPMCrashReportRegisterInfo>(thread->registers[i]->name, thread->registers[i]->value));
      }
      out->threads_.push_back(std::make_shared<BCPMCrashReportThreadInfo>(thread->thread_number, std::move(frames),
                                                                          thread->crashed, std::move(registers)));
    }

    if (m->n_binary_images == 0) fail("Crash report is missing binary image information");
    for (size_t i = 0; i < m->n_binary_images; i++) {
      const auto* image = m->binary_images[i];
      if (image->name == nullptr) fail("Missing image name in image record");
      std::vector<uint8_t> uuid;
      // A UUID is passed only when it is flagged present and non-empty. Otherwise the image info
      // gets null and leaves its uuid unset.
      if (image->has_uuid && image->uuid.len > 0) uuid.assign(image->uuid.data, image->uuid.data + image->uuid.len);
      out->images_.push_back(std::make_shared<BCPMCrashReportBinaryImageInfo>(
          image->code_type ? extractProcessorInfo(image->code_type) : nullptr, image->base_address, image->size,
          image->name, uuid.empty() ? nullptr : &uuid));
    }
    // Built after every image is in images_, because ImageRange::image indexes that vector.
    out->imageRanges_ = image_ranges(out->images_);

    if (const auto* exception = m->exception) {
      if (exception->name == nullptr) fail("Crash report is missing exception name field");
      if (exception->reason == nullptr) fail("Crash report is missing exception reason field");
      std::optional<std::vector<std::shared_ptr<BCPMCrashReportStackFrameInfo>>> frames;
      // An exception with no frames gets nullopt instead of an empty vector, so "no backtrace"
      // stays distinct.
      if (exception->n_frames > 0) {
        frames.emplace();
        for (size_t i = 0; i < exception->n_frames; i++) frames->push_back(extractStackFrameInfo(exception->frames[i]));
      }
      out->exceptionInfo_ =
          std::make_shared<BCPMCrashReportExceptionInfo>(exception->name, exception->reason, std::move(frames));
    }
  }
};

std::shared_ptr<BCPMCrashReport> BCPMCrashReport::initWithData(const uint8_t* data, size_t length,
                                                               platform::Error* error) {
  try {
    // A length of 8 or less is rejected, so a header with an empty body never reaches the decoder.
    if (length <= 8) fail("Could not decode truncated crash log");
    if (length > PMCRASH_REPORT_MAX_BYTES)
      fail("Could not decode crash log larger than " + std::to_string(PMCRASH_REPORT_MAX_BYTES) + " bytes");
    if (memcmp(data, "pmcrash", 7) != 0) fail("Could not decode invalid crash log header");
    if (data[7] != 1) fail("Could not decode unsupported crash report version: " + std::to_string(data[7]));
    // Only the bytes after the 8-byte header are decoded. A null result covers any decoding
    // failure.
    std::unique_ptr<Report, MessageDeleter> message(pmcrash__crash_report__unpack(nullptr, length - 8, data + 8));
    if (!message) fail("An unknown error occured decoding the crash report");
    std::shared_ptr<BCPMCrashReport> report(new BCPMCrashReport());
    BCPMCrashReportBuilder::build(report.get(), message.get());
    return report;
  } catch (const InvalidReport& invalid) {
    BCpmcrash_populate_error(error, PMCrashReporterErrorCrashReportInvalid, invalid.text);
    return nullptr;
  }
}

std::shared_ptr<BCPMCrashReportBinaryImageInfo> BCPMCrashReport::imageForAddress(uint64_t address) const {
  // upper_bound finds the first range starting above the address, so only the range just before it
  // can contain the address. With ranges 0x1000–0x1fff (image 0) and 0x2000–0x2fff (image 1),
  // 0x2500 gives image 1. 0x0800 finds no earlier range and gives null. 0x3000 lands past 0x2fff
  // and also gives null.
  auto after = std::upper_bound(imageRanges_.begin(), imageRanges_.end(), address,
                                [](uint64_t a, const ImageRange& range) { return a < range.first; });
  if (after == imageRanges_.begin()) return nullptr;
  const ImageRange& range = *(after - 1);
  return address <= range.last ? images_[range.image] : nullptr;
}
