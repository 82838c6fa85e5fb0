// Crash report files built with the protobuf-c library's own packer, for the reader and
// formatter tests: a report that every reader rule accepts, and handles to break it piece by
// piece.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_report.pb-c.h"

// Owns every record, string and pointer array that the packed report points into, so one object
// keeps a whole report alive until bytes() packs it. Tests change a field or call a helper, then
// pack. Records sit in std::deque because appending at the end leaves earlier elements where they
// were, and the report holds raw pointers to them.
struct CrashReportFixture {
  using R = Pmcrash__CrashReport;
  // Root message. The constructor links each section below to it by pointer, and a test drops a
  // section by setting that pointer to nullptr.
  R report = PMCRASH__CRASH_REPORT__INIT;
  Pmcrash__CrashReport__ReportInfo report_info = PMCRASH__CRASH_REPORT__REPORT_INFO__INIT;
  Pmcrash__CrashReport__SystemInfo system = PMCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
  Pmcrash__CrashReport__MachineInfo machine = PMCRASH__CRASH_REPORT__MACHINE_INFO__INIT;
  Pmcrash__CrashReport__Processor machine_processor = PMCRASH__CRASH_REPORT__PROCESSOR__INIT;
  Pmcrash__CrashReport__ApplicationInfo app = PMCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
  Pmcrash__CrashReport__ProcessInfo process = PMCRASH__CRASH_REPORT__PROCESS_INFO__INIT;
  Pmcrash__CrashReport__Signal signal = PMCRASH__CRASH_REPORT__SIGNAL__INIT;
  Pmcrash__CrashReport__Signal__MachException mach = PMCRASH__CRASH_REPORT__SIGNAL__MACH_EXCEPTION__INIT;
  Pmcrash__CrashReport__Exception exception = PMCRASH__CRASH_REPORT__EXCEPTION__INIT;
  // Backing store for the Mach code array; set_mach_codes fills it and points mach.codes at its
  // data.
  std::vector<uint64_t> mach_codes;

  std::deque<Pmcrash__CrashReport__Thread> threads;
  // Pointer arrays that protobuf-c reads as repeated fields. A std::vector's data can move when it
  // grows, so every helper that grows one writes its data() and size() back into the report
  // afterwards.
  std::vector<Pmcrash__CrashReport__Thread*> thread_ptrs;
  // One frame list and one register list per thread, in the order of threads, so the n-th thread's
  // arrays are the n-th entries here.
  std::deque<std::vector<Pmcrash__CrashReport__Thread__StackFrame*>> frame_lists;
  std::deque<std::vector<Pmcrash__CrashReport__Thread__RegisterValue*>> register_lists;
  std::deque<Pmcrash__CrashReport__Thread__StackFrame> frames;
  std::deque<Pmcrash__CrashReport__Symbol> symbols;
  std::deque<Pmcrash__CrashReport__Thread__RegisterValue> registers;
  std::deque<Pmcrash__CrashReport__BinaryImage> images;
  std::deque<Pmcrash__CrashReport__Processor> processors;
  std::vector<Pmcrash__CrashReport__BinaryImage*> image_ptrs;
  std::vector<Pmcrash__CrashReport__Thread__StackFrame*> exception_frames;
  // Owns the text of every string field; str() returns pointers into these.
  std::deque<std::string> strings;
  // Report UUID bytes; report_info.uuid points at this array.
  uint8_t uuid[16] = {0x10, 0x44, 0xC9, 0x3A, 0x2D, 0x9C, 0x47, 0x3C, 0x94, 0x3B, 0x86, 0xEE, 0xF4, 0x10, 0x0B, 0x0E};

  // Copies s into the fixture and returns a writable pointer to the copy, since protobuf-c string
  // fields are char*. The copy keeps its address for the fixture's life because deque::push_back
  // does not move existing elements.
  char* str(const std::string& s) {
    strings.push_back(s);
    return strings.back().data();
  }

  // Builds the report that every reader rule accepts. It has report info with a 16-byte UUID,
  // system, machine, application, process and signal sections, one image at 0x400000 of 0x1000
  // bytes, and one crashed thread whose two frames lie inside that image.
  CrashReportFixture() {
    // Each optional scalar needs its has_ flag set, or the packer leaves the field out.
    report_info.has_user_requested = 1;
    report_info.has_uuid = 1;
    report_info.uuid = {16, uuid};
    report.report_info = &report_info;
    system.has_operating_system = 1;
    system.operating_system = PMCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__LINUX;
    system.os_version = str("6.1.0");
    system.os_build = str("#1 SMP");
    system.has_architecture = 1;
    system.architecture = PMCRASH__ARCHITECTURE__X86_64;
    system.has_timestamp = 1;
    system.timestamp = 1797033600;  // 2026-12-12 00:00:00 UTC
    report.system_info = &system;
    machine.model = str("x86_64");
    machine_processor.has_encoding = 1;
    machine_processor.encoding = PMCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH;
    machine_processor.has_type = machine_processor.has_subtype = 1;
    machine_processor.type = 0x1000007;
    machine_processor.subtype = 3;
    machine.processor = &machine_processor;
    report.machine_info = &machine;
    app.identifier = str("io.kestrix.test");
    app.version = str("7");
    report.application_info = &app;
    process.process_name = str("kestrix");
    process.has_process_id = 1;
    process.process_id = 42;
    process.process_path = str("/opt/kestrix/kestrix");
    process.parent_process_name = str("init");
    process.has_parent_process_id = 1;
    process.parent_process_id = 1;
    report.process_info = &process;
    signal.name = str("SIGSEGV");
    signal.code = str("SEGV_MAPERR");
    signal.has_address = 1;
    signal.address = 0x10;
    report.signal = &signal;
    add_image(0x400000, 0x1000, "/opt/kestrix/kestrix", 0x1000007, 3);
    add_thread(0, true, {0x400100, 0x400200});
  }

  // Adds a frame with the given pc. When a symbol name is given, it also adds a symbol with that
  // name and start address and links it to the frame. Otherwise the frame has no symbol. No end
  // address is ever set on the symbol.
  Pmcrash__CrashReport__Thread__StackFrame* make_frame(uint64_t pc, const char* symbol = nullptr, uint64_t start = 0) {
    frames.push_back(PMCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT);
    auto* f = &frames.back();
    f->has_pc = 1;
    f->pc = pc;
    if (symbol != nullptr) {
      symbols.push_back(PMCRASH__CRASH_REPORT__SYMBOL__INIT);
      symbols.back().name = str(symbol);
      symbols.back().has_start_address = 1;
      symbols.back().start_address = start;
      f->symbol = &symbols.back();
    }
    return f;
  }

  // Appends a thread with one frame per pc, in the given order, and an empty register list, then
  // repoints report.threads at the grown pointer array. Example: add_thread(0, true, {0x400100,
  // 0x400200}) gives n_frames 2.
  Pmcrash__CrashReport__Thread* add_thread(uint32_t number, bool crashed, std::vector<uint64_t> pcs) {
    threads.push_back(PMCRASH__CRASH_REPORT__THREAD__INIT);
    auto* t = &threads.back();
    t->has_thread_number = t->has_crashed = 1;
    t->thread_number = number;
    t->crashed = crashed;
    frame_lists.emplace_back();
    for (uint64_t pc : pcs) frame_lists.back().push_back(make_frame(pc));
    t->n_frames = frame_lists.back().size();
    t->frames = frame_lists.back().data();
    // Created even when the thread has no registers, so register_lists keeps one entry per thread
    // for add_register to index.
    register_lists.emplace_back();
    thread_ptrs.push_back(t);
    report.n_threads = thread_ptrs.size();
    report.threads = thread_ptrs.data();
    return t;
  }

  // Appends a register to thread t. A null name leaves the name field unset, so the reader's
  // missing-name rule can be reached. The thread's list is picked by t's position counted from the
  // first element of threads.
  void add_register(Pmcrash__CrashReport__Thread* t, const char* name, uint64_t value) {
    registers.push_back(PMCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT);
    registers.back().name = name ? str(name) : nullptr;
    registers.back().has_value = 1;
    registers.back().value = value;
    const size_t index = (size_t)(t - &threads[0]);
    register_lists[index].push_back(&registers.back());
    t->n_registers = register_lists[index].size();
    t->registers = register_lists[index].data();
  }

  // Appends an image whose code type is a new processor record with Mach type encoding and the
  // given type and subtype. A null name leaves the name unset.
  Pmcrash__CrashReport__BinaryImage* add_image(uint64_t base, uint64_t size, const char* name, uint64_t cpu_type,
                                               uint64_t cpu_subtype) {
    images.push_back(PMCRASH__CRASH_REPORT__BINARY_IMAGE__INIT);
    auto* image = &images.back();
    image->has_base_address = image->has_size = 1;
    image->base_address = base;
    image->size = size;
    image->name = name ? str(name) : nullptr;
    processors.push_back(PMCRASH__CRASH_REPORT__PROCESSOR__INIT);
    processors.back().has_encoding = processors.back().has_type = processors.back().has_subtype = 1;
    processors.back().encoding = PMCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH;
    processors.back().type = cpu_type;
    processors.back().subtype = cpu_subtype;
    image->code_type = &processors.back();
    image_ptrs.push_back(image);
    report.n_binary_images = image_ptrs.size();
    report.binary_images = image_ptrs.data();
    return image;
  }

  // Sets the single exception section. A second call replaces the name, reason and frames; it does
  // not add to them. A null name or reason leaves that field unset.
  void set_exception(const char* name, const char* reason, std::vector<uint64_t> pcs) {
    exception.name = name ? str(name) : nullptr;
    exception.reason = reason ? str(reason) : nullptr;
    exception_frames.clear();
    for (uint64_t pc : pcs) exception_frames.push_back(make_frame(pc));
    exception.n_frames = exception_frames.size();
    exception.frames = exception_frames.data();
    report.exception = &exception;
  }

  // Attaches a Mach exception of type 1 with count codes, each 7, to the signal section. The count
  // is what the reader's code-count limit cases vary.
  void set_mach_codes(size_t count) {
    mach.has_type = 1;
    mach.type = 1;
    mach_codes.assign(count, 7);
    mach.n_codes = mach_codes.size();
    mach.codes = mach_codes.data();
    signal.mach_exception = &mach;
  }

  // The whole file: header and packed message.
  std::vector<uint8_t> bytes() const {
    // Eight-byte header: seven magic bytes, then a version byte of 1.
    std::vector<uint8_t> out = {'p', 'm', 'c', 'r', 'a', 's', 'h', 1};
    // The buffer is sized exactly from protobuf-c before the message is packed into the bytes
    // after the header.
    const size_t size = pmcrash__crash_report__get_packed_size(&report);
    out.resize(8 + size);
    pmcrash__crash_report__pack(&report, out.data() + 8);
    return out;
  }
};

// Offsets at which a top-level field of a report file's message ends (8: the header alone).
inline std::set<size_t> report_section_ends(const std::vector<uint8_t>& bytes) {
  // Offset 8 is included because a file cut right after the header is also a boundary.
  std::set<size_t> out = {8};
  size_t at = 8;
  // Reads one base-128 varint at at, low seven bits first. Example: the bytes 0x96 0x01 give 0x16
  // + (1 << 7) = 150. It returns false if the data ends, or if 64 bits pass without a byte whose
  // top bit is clear.
  auto varint = [&](uint64_t* value) {
    *value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const uint8_t b = bytes[at++];
      *value |= (uint64_t)(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (at < bytes.size()) {
    uint64_t tag = 0, length = 0;
    // Only length-delimited fields (wire type 2) are skipped. Any other wire type, or a broken
    // varint, ends the scan, so no later offsets are recorded.
    if (!varint(&tag) || (tag & 7) != 2 || !varint(&length)) break;
    // An end that runs past the data is still recorded.
    at += length;
    out.insert(at);
  }
  return out;
}
