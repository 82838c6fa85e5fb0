/*
 * Writes a crash report as an 8-byte header followed by length-prefixed protobuf sections. Each
 * section writer is called twice: with a null file it yields only the encoded size, used for the
 * message header, and with the file it writes the same bytes. BCpmcrash_log_writer_init gathers
 * process, machine and system facts in advance. BCpmcrash_log_writer_write stops the other threads
 * and brings the image list up to date from the loader. It then writes the sections from report
 * info through the crashed thread, the images and the other threads, ending at the first section
 * that does not fit. One static symbol cache, claimed per write by an atomic flag, saves repeated
 * lookups.
 */
#include "PMCrashReporter/Source/pmcrash_log_writer.h"

#include <sys/types.h>
#include <time.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PMCrashReporter/Source/pmcrash_elf.h"
#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/Source/pmcrash_objc.h"
#include "PMCrashReporter/Source/pmcrash_signal_names.h"
#include "platform/crash/pm_crash_phases.h"
#include "platform/crash/pm_crash_threads.h"
#include "platform/crash/pm_process_facts.h"
#include "platform/crash/pm_sysctl.h"

namespace {

// Field numbers of the report.
enum : uint32_t {
  kReportSystemInfo = 1,
  kReportAppInfo = 2,
  kReportThreads = 3,
  kReportBinaryImages = 4,
  kReportException = 5,
  kReportSignal = 6,
  kReportProcessInfo = 7,
  kReportMachineInfo = 8,
  kReportReportInfo = 9,
  // Written as a plain integer field, not as a message.
  kReportThreadsLeftOut = 10,
};

// Optional callback mapping a thread id to a saved context. thread_state_for asks it before
// pm_crash_threads_context.
std::atomic<BCpmcrash_log_writer_context_source> g_context_source{nullptr};

// A null text becomes an owned "". copy_or_null keeps null, so optional fields such as the
// marketing version stay absent from the report.
char* copy_or_empty(const char* text) { return strdup(text != nullptr ? text : ""); }
char* copy_or_null(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Every field goes through here. The return value is the field's encoded size, which the null-file
// sizing passes use.
size_t pack(BCpmcrash_async_file_t* file, uint32_t field, pmcrash_protobuf_c_type_t type, const void* value) {
  return BCpmcrash_writer_pack(file, field, type, value);
}
size_t pack_u64(BCpmcrash_async_file_t* file, uint32_t field, uint64_t value) {
  return pack(file, field, PMCRASH_PROTOBUF_C_TYPE_UINT64, &value);
}
size_t pack_u32(BCpmcrash_async_file_t* file, uint32_t field, uint32_t value) {
  return pack(file, field, PMCRASH_PROTOBUF_C_TYPE_UINT32, &value);
}
size_t pack_bool(BCpmcrash_async_file_t* file, uint32_t field, bool value) {
  // Booleans are packed from a one-byte value.
  const uint8_t byte = value ? 1 : 0;
  return pack(file, field, PMCRASH_PROTOBUF_C_TYPE_BOOL, &byte);
}
size_t pack_string(BCpmcrash_async_file_t* file, uint32_t field, const char* value) {
  // A null string is written as "", so the field is always present.
  return pack(file, field, PMCRASH_PROTOBUF_C_TYPE_STRING, value != nullptr ? value : "");
}
size_t pack_message_header(BCpmcrash_async_file_t* file, uint32_t field, size_t length) {
  // The body length is truncated to 32 bits. The caller writes the body itself right after this
  // header.
  const uint32_t length32 = (uint32_t)length;
  return pack(file, field, PMCRASH_PROTOBUF_C_TYPE_MESSAGE, &length32);
}

// One walked frame: the pc written, and the address its symbol is looked up at.
struct WalkedFrame {
  uint64_t pc;
  // Address used for the image and symbol search. For exception return addresses it is one less
  // than `pc`.
  uint64_t lookup_pc;
};

// One thread as the writer has it: its frames are walked once into this stack record and then
// sized and written from it.
struct ThreadRecord {
  // Filled by walk_thread, except `number` and `crashed`, which the caller sets. Register fields
  // are meaningful only when has_registers is true.
  uint32_t number;
  bool crashed;
  bool has_registers;
  uint32_t register_count;
  uint64_t register_values[PMCRASH_X86_64_REG_COUNT];
  const char* register_names[PMCRASH_X86_64_REG_COUNT];
  uint32_t frame_count;
  WalkedFrame frames[PMCRASH_WRITER_MAX_FRAMES];
};

// Symbols found during one write, reserved in advance: threads of one process share most of their
// callers (every worker parked in the same wait), and a lookup costs far more than the rest of a
// frame, so each address is looked up once per report. One writer uses it at a time; another
// writer that finds it busy looks symbols up directly.
struct CachedSymbol {
  // Key of the entry. When `found` is false, the lookup ran and yielded nothing, or the arena had
  // no room for the name.
  uint64_t lookup_pc;
  uint64_t start;
  // The name is NUL-terminated at arena + name_offset.
  uint32_t name_offset;
  uint32_t name_length;
  bool found;
};
// Has 2048 entries and a 128 KiB name arena. count and arena_used are reset by each write that
// claims `busy`, and entries are never evicted within a write.
struct SymbolCache {
  std::atomic<bool> busy{false};
  size_t count = 0;
  size_t arena_used = 0;
  CachedSymbol entries[2048];
  char arena[128 * 1024];
};
SymbolCache g_symbol_cache;

struct WriteContext {
  BCpmcrash_log_writer_t* writer;
  BCpmcrash_nasync_image_list_t* image_list;
  BCpmcrash_async_objc_cache_t* objc_cache;
  SymbolCache* symbols;  // null when another writer holds the cache
};

// --- symbols and frames ------------------------------------------------------------------------

struct SymbolContext {
  BCpmcrash_async_file_t* file;
  // Set by the callback rather than added, so it holds the size of the last symbol reported.
  size_t size;
};

// Used twice per frame: once with a null file to learn the body size, then with the file to write
// the same two fields.
void pmcrash_writer_write_symbol(pm_vm_address_t address, const char* name, void* ctx) {
  auto* context = static_cast<SymbolContext*>(ctx);
  context->size = pack_string(context->file, 1, name);
  context->size += pack_u64(context->file, 2, address);
}

struct CacheFill {
  SymbolCache* cache;
  CachedSymbol* entry;
};

// Copies the name with its NUL into the arena. Example: with 131070 of 131072 bytes used, a
// 2-character name needs 3 bytes, which do not fit, so the entry stays not found.
void remember_symbol(pm_vm_address_t address, const char* name, void* ctx) {
  auto* fill = static_cast<CacheFill*>(ctx);
  size_t length = 0;
  while (name[length] != '\0') length++;
  if (length + 1 > sizeof(fill->cache->arena) - fill->cache->arena_used)
    return;  // no room: the symbol counts as not found
  BCpmcrash_async_memcpy(fill->cache->arena + fill->cache->arena_used, name, length + 1);
  fill->entry->name_offset = (uint32_t)fill->cache->arena_used;
  fill->entry->name_length = (uint32_t)length;
  fill->entry->start = address;
  fill->entry->found = true;
  fill->cache->arena_used += length + 1;
}

// The cached symbol of an address, looking it up the first time; null when the cache is full.
const CachedSymbol* cached_symbol(const WriteContext& ctx, BCpmcrash_nasync_macho_t* image, uint64_t lookup_pc) {
  SymbolCache* cache = ctx.symbols;
  for (size_t i = 0; i < cache->count; i++)
    if (cache->entries[i].lookup_pc == lookup_pc) return &cache->entries[i];
  if (cache->count == sizeof(cache->entries) / sizeof(cache->entries[0])) return nullptr;
  CachedSymbol* entry = &cache->entries[cache->count++];
  entry->lookup_pc = lookup_pc;
  entry->found = false;
  CacheFill fill = {cache, entry};
  BCpmcrash_async_find_symbol(image, ctx.writer->symbol_strategy, ctx.objc_cache, lookup_pc, remember_symbol, &fill);
  return entry;
}

size_t pmcrash_writer_write_thread_frame(BCpmcrash_async_file_t* file, const WriteContext& ctx,
                                         const WalkedFrame& frame) {
  // Field 3 is the frame's pc. The symbol, when found, follows as nested message field 6.
  size_t size = pack_u64(file, 3, frame.pc);
  // With symbol strategy 0 or no image list, the frame holds only its pc.
  if (ctx.writer->symbol_strategy == 0 || ctx.image_list == nullptr) return size;
  // The reader count is held from the image search through every symbol lookup that uses the found
  // record.
  BCpmcrash_nasync_image_list_set_reading(ctx.image_list, true);
  BCpmcrash_nasync_macho_t* image =
      BCpmcrash_nasync_image_list_image_containing_address(ctx.image_list, frame.lookup_pc);
  const CachedSymbol* cached =
      image != nullptr && ctx.symbols != nullptr ? cached_symbol(ctx, image, frame.lookup_pc) : nullptr;
  if (cached != nullptr) {
    if (cached->found) {
      const char* name = ctx.symbols->arena + cached->name_offset;
      // The body size is computed with null-file packs, so the header can precede the body.
      const size_t body = pack_string(nullptr, 1, name) + pack_u64(nullptr, 2, cached->start);
      size += pack_message_header(file, 6, body) + body;
      if (file != nullptr) {
        pack_string(file, 1, name);
        pack_u64(file, 2, cached->start);
      }
    }
  } else if (image != nullptr) {
    // Without a cache the symbol is looked up twice per call, once to size and once to write.
    // Since write_frame_element calls this function twice, a frame costs three lookups.
    SymbolContext sizing = {nullptr, 0};
    if (BCpmcrash_async_find_symbol(image, ctx.writer->symbol_strategy, ctx.objc_cache, frame.lookup_pc,
                                    pmcrash_writer_write_symbol, &sizing) == PMCRASH_ERR_NONE) {
      size += pack_message_header(file, 6, sizing.size) + sizing.size;
      if (file != nullptr) {
        SymbolContext writing = {file, 0};
        if (BCpmcrash_async_find_symbol(image, ctx.writer->symbol_strategy, ctx.objc_cache, frame.lookup_pc,
                                        pmcrash_writer_write_symbol, &writing) != PMCRASH_ERR_NONE)
          PMCR_LOG("Fetching the symbol unexpectedly failed during the second call");
      }
    }
  }
  BCpmcrash_nasync_image_list_set_reading(ctx.image_list, false);
  return size;
}

size_t write_frame_element(BCpmcrash_async_file_t* file, uint32_t field, const WriteContext& ctx,
                           const WalkedFrame& frame) {
  // The sizing call, then the header, then the writing call. Both calls must produce the same body
  // for the length to hold.
  const size_t body = pmcrash_writer_write_thread_frame(nullptr, ctx, frame);
  size_t size = pack_message_header(file, field, body);
  if (file != nullptr) pmcrash_writer_write_thread_frame(file, ctx, frame);
  return size + body;
}

// --- threads -----------------------------------------------------------------------------------

// The registers a thread is walked from: the supplied state, or the context the thread left when
// it was stopped (or when it raised its exception).
bool thread_state_for(pid_t tid, const pmcrash_async_thread_state_t* supplied, pmcrash_async_thread_state_t* state) {
  if (supplied != nullptr) {
    BCpmcrash_async_thread_state_copy(state, supplied);
    return true;
  }
  const BCpmcrash_log_writer_context_source source = g_context_source.load(std::memory_order_acquire);
  const void* context = source != nullptr ? source(tid) : nullptr;
  if (context == nullptr) context = pm_crash_threads_context(tid);
  if (context == nullptr) return false;
  return BCpmcrash_async_thread_state_init_from_ucontext(state, static_cast<const ucontext_t*>(context)) ==
         PMCRASH_ERR_NONE;
}

// Walks one thread's stack into `record`, keeping at most PMCRASH_WRITER_MAX_FRAMES frames. It
// reads registers only for a crashed thread, at its first frame. On any early return the record
// has no frames and no registers.
void walk_thread(ThreadRecord* record, pid_t tid, const pmcrash_async_thread_state_t* supplied,
                 BCpmcrash_nasync_image_list_t* image_list) {
  record->frame_count = 0;
  record->has_registers = false;
  pmcrash_async_thread_state_t state;
  if (!thread_state_for(tid, supplied, &state)) {
    PMCR_LOG("Could not read the registers of thread %d; writing it without frames", (int)tid);
    return;
  }
  // Without an image list there is no walk, and the thread is written with no frames.
  if (image_list == nullptr) return;  // nothing to walk with
  BCpmframe_cursor_t cursor;
  BCpmframe_error_t ferr = BCpmframe_cursor_init(&cursor, mach_task_self(), &state, image_list);
  if (ferr != PMFRAME_ERR_NONE) {
    PMCR_LOG("An error occured initializing the frame cursor: %s", BCpmframe_strerror(ferr));
    return;
  }
  while ((ferr = BCpmframe_cursor_next(&cursor)) == PMFRAME_ERR_NONE) {
    if (record->crashed && record->frame_count == 0) {
      const size_t count = BCpmframe_cursor_get_regcount(&cursor);
      // The register count is capped at PMCRASH_X86_64_REG_COUNT. A register that cannot be read
      // is recorded as 0, with its name still taken.
      record->register_count =
          (uint32_t)(count < (size_t)PMCRASH_X86_64_REG_COUNT ? count : (size_t)PMCRASH_X86_64_REG_COUNT);
      for (uint32_t r = 0; r < record->register_count; r++) {
        uint64_t value = 0;
        const BCpmframe_error_t rerr = BCpmframe_cursor_get_reg(&cursor, (pmcrash_regnum_t)r, &value);
        if (rerr != PMFRAME_ERR_NONE) {
          PMCR_LOG("Could not fetch register %i value: %s", (int)r, BCpmframe_strerror(rerr));
          value = 0;
        }
        record->register_values[r] = value;
        record->register_names[r] = BCpmframe_cursor_get_regname(&cursor, (pmcrash_regnum_t)r);
      }
      record->has_registers = true;
    }
    uint64_t pc = 0;
    ferr = BCpmframe_cursor_get_reg(&cursor, PMCRASH_REG_IP, &pc);
    // A frame whose pc cannot be read ends the walk. Earlier frames are kept.
    if (ferr != PMFRAME_ERR_NONE) {
      PMCR_LOG("Could not retrieve frame PC register: %s", BCpmframe_strerror(ferr));
      break;
    }
    record->frames[record->frame_count].pc = pc;
    record->frames[record->frame_count].lookup_pc = BCpmframe_lookup_pc(&cursor.current_frame);
    if (++record->frame_count == PMCRASH_WRITER_MAX_FRAMES) {
      // One more step tells a stack that ends here from a deeper one.
      ferr = BCpmframe_cursor_next(&cursor) == PMFRAME_ERR_NO_FRAME ? PMFRAME_ERR_NO_FRAME : PMFRAME_ERR_NONE;
      break;
    }
  }
  // PMFRAME_ERR_NO_FRAME is the normal end of a stack. Any other result is logged.
  if (ferr != PMFRAME_ERR_NO_FRAME) PMCR_LOG("Terminated stack walking early: %s", BCpmframe_strerror(ferr));
  BCpmframe_cursor_free(&cursor);
}

// Discards each symbol. The lookup is done only to touch the pages it reads.
void ignore_symbol(pm_vm_address_t, const char*, void*) {}

// Walks the crashing thread and looks its frames' symbols up once without writing anything, so
// that the image pages of its unwind tables and the symbol tables of its images are copied before
// the report is written. Nothing found here is kept for the report: the image list is brought up
// to date from the loader only once the other threads are stopped, and the walk that is written
// comes after that.
void warm_up_crashed_thread(BCpmcrash_log_writer_t* writer, const pmcrash_async_thread_state_t* state,
                            BCpmcrash_nasync_image_list_t* image_list, BCpmcrash_async_objc_cache_t* objc_cache) {
  if (image_list == nullptr) return;
  ThreadRecord record;
  // Marked as not crashed, so only frames are walked and no registers are read.
  record.crashed = false;
  walk_thread(&record, pm_crash_threads_self(), state, image_list);
  if (writer->symbol_strategy != 0) {
    BCpmcrash_nasync_image_list_set_reading(image_list, true);
    for (uint32_t i = 0; i < record.frame_count; i++) {
      if (BCpmcrash_nasync_macho_t* image =
              BCpmcrash_nasync_image_list_image_containing_address(image_list, record.frames[i].lookup_pc))
        BCpmcrash_async_find_symbol(image, writer->symbol_strategy, objc_cache, record.frames[i].lookup_pc,
                                    ignore_symbol, nullptr);
    }
    BCpmcrash_nasync_image_list_set_reading(image_list, false);
  }
  pm_crash_phases_mark("crashed-thread-warmed", record.frame_count);
}

// Writes the thread number, the crashed flag, each register as nested field 4 with name and value,
// then each frame as nested field 2. A null register name is written as "".
size_t pmcrash_writer_write_thread(BCpmcrash_async_file_t* file, const WriteContext& ctx, const ThreadRecord& record) {
  size_t size = pack_u32(file, 1, record.number);
  size += pack_bool(file, 3, record.crashed);
  if (record.has_registers) {
    for (uint32_t r = 0; r < record.register_count; r++) {
      const char* name = record.register_names[r] != nullptr ? record.register_names[r] : "";
      const size_t body = pack_string(nullptr, 1, name) + pack_u64(nullptr, 2, record.register_values[r]);
      size += pack_message_header(file, 4, body) + body;
      if (file != nullptr) {
        pack_string(file, 1, name);
        pack_u64(file, 2, record.register_values[r]);
      }
    }
  }
  for (uint32_t i = 0; i < record.frame_count; i++) size += write_frame_element(file, 2, ctx, record.frames[i]);
  return size;
}

// --- the other sections ------------------------------------------------------------------------

size_t pmcrash_writer_write_report_info(BCpmcrash_async_file_t* file, const BCpmcrash_log_writer_t* writer) {
  // Field 1 is user_requested and field 2 is the report UUID as bytes.
  size_t size = pack_bool(file, 1, writer->user_requested);
  const pmcrash_protobuf_bytes_t uuid = {sizeof writer->uuid, writer->uuid};
  size += pack(file, 2, PMCRASH_PROTOBUF_C_TYPE_BYTES, &uuid);
  return size;
}

size_t pmcrash_writer_write_system_info(BCpmcrash_async_file_t* file, const BCpmcrash_log_writer_t* writer,
                                        int64_t timestamp) {
  const uint32_t os = PMCRASH_REPORT_OS_LINUX;
  const uint32_t architecture = 1;  // X86_64
  size_t size = pack(file, 1, PMCRASH_PROTOBUF_C_TYPE_ENUM, &os);
  size += pack_string(file, 2, writer->system.os_version);
  size += pack_string(file, 5, writer->system.os_build);
  size += pack(file, 3, PMCRASH_PROTOBUF_C_TYPE_ENUM, &architecture);
  // Seconds since the epoch from CLOCK_REALTIME, or 0 when the clock could not be read.
  size += pack(file, 4, PMCRASH_PROTOBUF_C_TYPE_INT64, &timestamp);
  return size;
}

size_t pmcrash_writer_write_processor_info(BCpmcrash_async_file_t* file, uint64_t type, uint64_t subtype) {
  // Shared by machine info and each binary image, where it is written as a nested message.
  const uint32_t encoding = 1;  // Mach numbering
  size_t size = pack(file, 1, PMCRASH_PROTOBUF_C_TYPE_ENUM, &encoding);
  size += pack_u64(file, 2, type);
  size += pack_u64(file, 3, subtype);
  return size;
}

size_t pmcrash_writer_write_machine_info(BCpmcrash_async_file_t* file, const BCpmcrash_log_writer_t* writer) {
  size_t size = 0;
  // The model is omitted when it is null. Both processor counts are always written.
  if (writer->machine.model != nullptr) size += pack_string(file, 1, writer->machine.model);
  const size_t processor =
      pmcrash_writer_write_processor_info(nullptr, writer->machine.cpu_type, writer->machine.cpu_subtype);
  size += pack_message_header(file, 2, processor) + processor;
  if (file != nullptr) pmcrash_writer_write_processor_info(file, writer->machine.cpu_type, writer->machine.cpu_subtype);
  size += pack_u32(file, 3, writer->machine.processor_count);
  size += pack_u32(file, 4, writer->machine.logical_processor_count);
  return size;
}

size_t pmcrash_writer_write_app_info(BCpmcrash_async_file_t* file, const BCpmcrash_log_writer_t* writer) {
  size_t size = pack_string(file, 1, writer->application_info.app_identifier);
  size += pack_string(file, 2, writer->application_info.app_version);
  if (writer->application_info.app_marketing_version != nullptr)
    size += pack_string(file, 3, writer->application_info.app_marketing_version);
  return size;
}

size_t pmcrash_writer_write_process_info(BCpmcrash_async_file_t* file, const BCpmcrash_log_writer_t* writer) {
  const auto& p = writer->process_info;
  size_t size = 0;
  if (p.process_name != nullptr) size += pack_string(file, 1, p.process_name);
  size += pack_u32(file, 2, p.process_id);
  if (p.process_path != nullptr) size += pack_string(file, 3, p.process_path);
  if (p.parent_process_name != nullptr) size += pack_string(file, 4, p.parent_process_name);
  size += pack_u32(file, 5, p.parent_process_id);
  size += pack_bool(file, 6, p.native);
  size += pack_u64(file, 7, p.start_time);
  return size;
}

size_t pmcrash_writer_write_binary_image(BCpmcrash_async_file_t* file, BCpmcrash_nasync_macho_t* image) {
  // Fields go out in the order 2, 1, 3. The size sums are the same in either pass.
  size_t size = pack_u64(file, 2, image->text_size);
  size += pack_u64(file, 1, image->header_address);
  size += pack_string(file, 3, image->name);
  const uint8_t* uuid = nullptr;
  size_t uuid_length = 0;
  // The UUID field is omitted when it cannot be read or is empty.
  if (BCpmcrash_async_image_uuid(image, &uuid, &uuid_length) == PMCRASH_ERR_NONE && uuid_length > 0) {
    const pmcrash_protobuf_bytes_t bytes = {uuid_length, uuid};
    size += pack(file, 4, PMCRASH_PROTOBUF_C_TYPE_BYTES, &bytes);
  }
  const uint64_t type = BCpmcrash_async_macho_cpu_type(image);
  const uint64_t subtype = BCpmcrash_async_macho_cpu_subtype(image);
  const size_t processor = pmcrash_writer_write_processor_info(nullptr, type, subtype);
  size += pack_message_header(file, 5, processor) + processor;
  if (file != nullptr) pmcrash_writer_write_processor_info(file, type, subtype);
  return size;
}

size_t pmcrash_writer_write_exception(BCpmcrash_async_file_t* file, const WriteContext& ctx) {
  const auto& e = ctx.writer->uncaught_exception;
  size_t size = pack_string(file, 1, e.name);
  size += pack_string(file, 2, e.reason);
  // The stack is cut to PMCRASH_WRITER_MAX_FRAMES entries.
  const size_t count = e.callstack_count < PMCRASH_WRITER_MAX_FRAMES ? e.callstack_count : PMCRASH_WRITER_MAX_FRAMES;
  for (size_t i = 0; i < count; i++) {
    // Lookup at the return address minus one lands inside the calling instruction, not the one
    // after it. For example, 0x1005 is looked up at 0x1004, and 0 stays 0.
    const WalkedFrame frame = {e.callstack[i], e.callstack[i] != 0 ? e.callstack[i] - 1 : 0};
    size += write_frame_element(file, 3, ctx, frame);
  }
  return size;
}

size_t pmcrash_writer_write_mach_exception(BCpmcrash_async_file_t* file, const pmcrash_log_mach_signal_info_t* mach) {
  // The type is sign-extended through int64_t, so -1 becomes 0xffffffffffffffff. Each code is a
  // repeated field 2.
  size_t size = pack_u64(file, 1, (uint64_t)(int64_t)mach->type);
  for (uint32_t i = 0; i < mach->code_count; i++) size += pack_u64(file, 2, (uint64_t)mach->codes[i]);
  return size;
}

// "#<number>" into a buffer of at least 12 bytes.
const char* number_name(int value, char* buffer) {
  char digits[12];
  size_t n = 0;
  // Negates in 64 bits, so INT_MIN's magnitude 2147483648 still fits in uint32_t. Example: -11
  // gives digits "11" reversed as "1","1", and the result is "#-11".
  uint32_t magnitude = value < 0 ? (uint32_t)(-(int64_t)value) : (uint32_t)value;
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t at = 0;
  buffer[at++] = '#';
  if (value < 0) buffer[at++] = '-';
  while (n > 0) buffer[at++] = digits[--n];
  buffer[at] = '\0';
  return buffer;
}

size_t pmcrash_writer_write_signal(BCpmcrash_async_file_t* file, const pmcrash_log_signal_info_t* siginfo) {
  const pmcrash_log_bsd_signal_info_t* bsd = siginfo->bsd_info;
  char signame_buffer[16];
  char sigcode_buffer[16];
  const char* name = BCpmcrash_async_signal_signame(bsd->signo);
  if (name == nullptr) {
    // Warnings are logged only on the writing pass, so an unknown signal is logged once rather
    // than twice.
    if (file != nullptr) PMCR_LOG("Warning -- unhandled signal number (signo=%d). This is a bug.", bsd->signo);
    name = number_name(bsd->signo, signame_buffer);
  }
  const char* code = BCpmcrash_async_signal_sigcode(bsd->signo, bsd->code);
  if (code == nullptr) {
    if (file != nullptr)
      PMCR_LOG("Warning -- unhandled signal sicode (signo=%d, code=%d). This is a bug.", bsd->signo, bsd->code);
    code = number_name(bsd->code, sigcode_buffer);
  }
  size_t size = pack_string(file, 1, name);
  size += pack_string(file, 2, code);
  size += pack_u64(file, 3, bsd->address);
  // The Mach exception is written as nested field 4 only when it is present.
  if (siginfo->mach_info != nullptr) {
    const size_t body = pmcrash_writer_write_mach_exception(nullptr, siginfo->mach_info);
    size += pack_message_header(file, 4, body) + body;
    if (file != nullptr) pmcrash_writer_write_mach_exception(file, siginfo->mach_info);
  }
  return size;
}

// Writes one top-level section when it fits whole; once one does not fit, nothing more is
// written, so a report over the size cap ends after its last whole section and still decodes.
template <typename Writer>
bool write_section(BCpmcrash_async_file_t* file, uint32_t field, Writer&& section) {
  // The section callback runs twice, sizing and writing, so it must produce the same bytes both
  // times. Thread walking therefore happens in write_thread, outside the callback.
  const size_t body = section(nullptr);
  const size_t header = pack_message_header(nullptr, field, body);
  if (!BCpmcrash_async_file_has_room(file, header + body)) {
    BCpmcrash_async_file_refuse_more(file);
    return false;
  }
  pack_message_header(file, field, body);
  section(file);
  return true;
}

}  // namespace

void BCpmcrash_log_writer_set_context_source(BCpmcrash_log_writer_context_source source) {
  // Release store paired with the acquire load in thread_state_for.
  g_context_source.store(source, std::memory_order_release);
}

// Zeroes the writer, then fills it with defaults and whatever can be read. It returns
// PMCRASH_ERR_INVAL when the own process entry is unreadable. It returns PMCRASH_ERR_INTERNAL when
// the kernel version is unreadable and nothing failed before. Other failures are only logged, and
// the defaults stay.
pmcrash_error_t BCpmcrash_log_writer_init(BCpmcrash_log_writer_t* writer, const char* app_identifier,
                                          const char* app_version, const char* app_marketing_version,
                                          uint32_t symbol_strategy, bool user_requested) {
  memset(writer, 0, sizeof *writer);
  writer->symbol_strategy = symbol_strategy;
  writer->user_requested = user_requested;
  // A random (version 4) UUID.
  if (getrandom(writer->uuid, sizeof writer->uuid, 0) != (ssize_t)sizeof writer->uuid) {
    // On a short read the seed fills the first 8 bytes, and the other 8 keep their zeroes from the
    // memset.
    const uint64_t seed = (uint64_t)time(nullptr) ^ ((uint64_t)getpid() << 32) ^ (uint64_t)(uintptr_t)writer;
    memcpy(writer->uuid, &seed, sizeof seed);
  }
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the RFC
  // 4122 variant.
  writer->uuid[6] = (uint8_t)((writer->uuid[6] & 0x0f) | 0x40);
  writer->uuid[8] = (uint8_t)((writer->uuid[8] & 0x3f) | 0x80);

  writer->application_info.app_identifier = copy_or_empty(app_identifier);
  writer->application_info.app_version = copy_or_empty(app_version);
  writer->application_info.app_marketing_version = copy_or_null(app_marketing_version);
  // Strings the write path always writes start as "" so that an early return leaves none absent.
  writer->system.os_version = strdup("");
  writer->system.os_build = strdup("");
  // These defaults stay when the hw.cputype or hw.cpusubtype lookups below fail.
  writer->machine.cpu_type = PMCRASH_REPORT_CPU_TYPE_X86_64;
  writer->machine.cpu_subtype = PMCRASH_REPORT_CPU_SUBTYPE_X86_64_ALL;
  writer->process_info.native = true;

  pmcrash_error_t result = PMCRASH_ERR_NONE;
  pm_process_entry self;
  if (!pm_process_entry_read(getpid(), &self)) {
    PMCR_LOG("Could not retreive process info for target");
    result = PMCRASH_ERR_INVAL;
  } else {
    writer->process_info.process_id = (uint32_t)self.pid;
    if (self.name_length > 0) writer->process_info.process_name = strdup(self.name);
    writer->process_info.start_time = (uint64_t)self.start_seconds;
    char path[4096];
    if (pm_process_executable_path(path, sizeof path) > 0) writer->process_info.process_path = strdup(path);
    writer->process_info.parent_process_id = (uint32_t)self.parent_pid;
    pm_process_entry parent;
    if (pm_process_entry_read(self.parent_pid, &parent)) {
      if (parent.name_length > 0) writer->process_info.parent_process_name = strdup(parent.name);
    } else {
      PMCR_LOG("Could not retreive parent process name: %s", strerror(errno));
    }
  }

  writer->machine.model = BCpmcrash_sysctl_string("hw.model");
  if (writer->machine.model == nullptr) PMCR_LOG("Could not retrive hw.model: %s", strerror(errno));
  int cpu_type = 0;
  int cpu_subtype = 0;
  // The int result is sign-extended into the 64-bit field.
  if (BCpmcrash_sysctl_int("hw.cputype", &cpu_type)) writer->machine.cpu_type = (uint64_t)(int64_t)cpu_type;
  if (BCpmcrash_sysctl_int("hw.cpusubtype", &cpu_subtype)) writer->machine.cpu_subtype = (uint64_t)(int64_t)cpu_subtype;
  writer->machine.processor_count = pm_physical_processor_count();
  writer->machine.logical_processor_count = pm_logical_processor_count();

  char build[512];
  if (pm_kernel_build(build, sizeof build)) {
    free(writer->system.os_build);
    writer->system.os_build = strdup(build);
  } else {
    PMCR_LOG("Could not retrive kern.osversion: %s", strerror(errno));
  }
  int major = 0, minor = 0, patch = 0;
  if (!pm_kernel_version(&major, &minor, &patch)) {
    PMCR_LOG("Could not retreive system major version");
    if (result == PMCRASH_ERR_NONE) result = PMCRASH_ERR_INTERNAL;
  } else {
    char version[64];
    snprintf(version, sizeof version, "%d.%d.%d", major, minor, patch);
    free(writer->system.os_version);
    writer->system.os_version = strdup(version);
  }
  // Called at init, ahead of any crash, followed by a full fence.
  pm_crash_threads_prepare();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return result;
}

// Only the first exception is kept, and later calls return false. Name, reason and stack are
// copied before has_exception is published with a sequentially consistent store, so a writer that
// loads the flag with acquire sees them. If malloc fails, the stack count stays 0 but name and
// reason are kept.
bool BCpmcrash_log_writer_set_exception(BCpmcrash_log_writer_t* writer, const char* name, const char* reason,
                                        const uint64_t* return_addresses, size_t count) {
  if (__atomic_load_n(&writer->uncaught_exception.has_exception, __ATOMIC_ACQUIRE)) return false;
  writer->uncaught_exception.name = copy_or_empty(name);
  writer->uncaught_exception.reason = copy_or_empty(reason);
  if (return_addresses != nullptr && count > 0) {
    writer->uncaught_exception.callstack = static_cast<uint64_t*>(malloc(count * sizeof(uint64_t)));
    if (writer->uncaught_exception.callstack != nullptr) {
      memcpy(writer->uncaught_exception.callstack, return_addresses, count * sizeof(uint64_t));
      writer->uncaught_exception.callstack_count = count;
    }
  }
  __atomic_store_n(&writer->uncaught_exception.has_exception, true, __ATOMIC_SEQ_CST);
  return true;
}

// Order matters. The other threads are stopped before the image list is updated from the loader.
// Sections follow in priority order. Cleanup and flush come before the threads are released.
pmcrash_error_t BCpmcrash_log_writer_write(BCpmcrash_log_writer_t* writer, thread_t crashed_thread,
                                           BCpmcrash_nasync_image_list_t* image_list, BCpmcrash_async_file_t* file,
                                           const pmcrash_log_signal_info_t* siginfo,
                                           const pmcrash_async_thread_state_t* current_state) {
  const pid_t self = pm_crash_threads_self();
  const pid_t crashed_tid = pm_thread_tid(crashed_thread);
  // The calling thread cannot read its own registers from a saved context, so it must be given
  // them.
  if (crashed_tid == self && current_state == nullptr) {
    PMCR_LOG("The crashed thread is the calling thread but no register state was given");
    return PMCRASH_ERR_INVAL;
  }
  if (siginfo == nullptr || siginfo->bsd_info == nullptr) {
    PMCR_LOG("No signal information was given");
    return PMCRASH_ERR_INVAL;
  }

  // Past the cap the list is cut among the other threads: the crashed one and the one writing
  // (whose registers may be the crash's) are always in it.
  pid_t tids[PM_CRASH_THREAD_SLOTS];
  const pid_t keep[2] = {crashed_tid, self};
  size_t threads_in_process = 0;
  const size_t thread_count = pm_crash_threads_list_keeping(tids, PM_CRASH_THREAD_SLOTS, keep, 2, &threads_in_process);
  if (thread_count == 0) PMCR_LOG("Fetching thread list failed");
  // Example: 300 threads in the process and 256 listed leaves 44 unwritten.
  const size_t threads_left_out = threads_in_process > thread_count ? threads_in_process - thread_count : 0;
  if (threads_left_out > 0)
    PMCR_LOG("%zu threads are not written: the report holds at most %zu", threads_left_out,
             (size_t)PM_CRASH_THREAD_SLOTS);
  pm_crash_phases_mark("threads-listed", (int64_t)thread_count);
  // Released at the end only if this call obtained the hold.
  const bool tables_held = pmcrash_async_elf_symbol_tables_hold();
  BCpmcrash_async_objc_cache_t objc_cache;
  BCpmcrash_async_objc_cache_init(&objc_cache);
  // Asks every listed thread except the writer to stop. The wait comes later, after the warm-up.
  pm_crash_threads_stop_request(tids, thread_count, self);
  // On a busy machine the other threads answer only when they next get a processor, which can
  // take many time slices; meanwhile the writer reads ahead what the report needs first.
  if (crashed_tid == self && current_state != nullptr)
    warm_up_crashed_thread(writer, current_state, image_list, &objc_cache);
  pm_crash_threads_stop_wait(PMCRASH_WRITER_STOP_TIMEOUT_NS);
  // With the loader's users stopped, its own list is read for what was opened or closed since the
  // image list was last refreshed (only for a list that follows the loader).
  size_t images_added = 0, images_passed_over = 0;
  // images_updated records that update_end must run after the report is written.
  const bool images_updated = image_list != nullptr && BCpmcrash_nasync_image_list_update_from_loader(
                                                           image_list, &images_added, &images_passed_over);
  pm_crash_phases_mark("images-updated", (int64_t)images_added);
  bool expected_free = false;
  // Claims the shared cache. A concurrent write finds it busy and uses direct lookups instead. The
  // counts are reset because a previous write's entries remain.
  SymbolCache* symbols = g_symbol_cache.busy.compare_exchange_strong(expected_free, true) ? &g_symbol_cache : nullptr;
  if (symbols != nullptr) {
    symbols->count = 0;
    symbols->arena_used = 0;
  }
  const WriteContext ctx = {writer, image_list, &objc_cache, symbols};

  static const char header[8] = {'p', 'm', 'c', 'r', 'a', 's', 'h', 1};
  // The 8-byte header goes out before any section and is not checked against the size cap.
  BCpmcrash_async_file_write(file, header, sizeof header);

  timespec now;
  int64_t timestamp = 0;
  if (clock_gettime(CLOCK_REALTIME, &now) == 0)
    timestamp = now.tv_sec;
  else
    PMCR_LOG("Failed to fetch timestamp: %s", strerror(errno));

  write_section(file, kReportReportInfo,
                [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_report_info(f, writer); });
  write_section(file, kReportSystemInfo,
                [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_system_info(f, writer, timestamp); });
  write_section(file, kReportMachineInfo,
                [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_machine_info(f, writer); });
  write_section(file, kReportAppInfo,
                [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_app_info(f, writer); });
  write_section(file, kReportProcessInfo,
                [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_process_info(f, writer); });
  // What matters most comes first, so a report cut at the size cap keeps it: the signal, the
  // exception, the crashed thread, the images; the other threads last.
  write_section(file, kReportSignal,
                [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_signal(f, siginfo); });
  if (__atomic_load_n(&writer->uncaught_exception.has_exception, __ATOMIC_ACQUIRE))
    write_section(file, kReportException,
                  [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_exception(f, ctx); });
  // Written only when at least 16 bytes remain, as a plain field right after the exception
  // section.
  if (threads_left_out > 0 && BCpmcrash_async_file_has_room(file, 16))
    pack_u32(file, kReportThreadsLeftOut, (uint32_t)threads_left_out);

  // Thread numbers follow the thread list, counting only the threads written.
  static_assert(sizeof(ThreadRecord) < 16 * 1024, "thread record must stay small on the crash stack");
  // One stack record is reused for each thread, and each walk overwrites it.
  ThreadRecord record;
  auto write_thread = [&](pid_t tid, uint32_t number) {
    record.number = number;
    record.crashed = tid == crashed_tid;
    walk_thread(&record, tid, tid == self ? current_state : nullptr, image_list);
    pm_crash_phases_mark("thread-walked", tid);
    write_section(file, kReportThreads,
                  [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_thread(f, ctx, record); });
    pm_crash_phases_mark("thread-written", record.frame_count);
  };
  // The writing thread is skipped when it has no supplied state. Example: tids [A, self, C], C
  // crashed, no state: A is 0, self is skipped, C is 1. C is written first with number 1, then the
  // images, then A with 0.
  auto written = [&](size_t index) { return !(tids[index] == self && current_state == nullptr); };
  uint32_t number = 0;
  for (size_t i = 0; i < thread_count; i++) {
    if (!written(i)) continue;
    // The first loop writes only the crashed thread but still counts every written thread, so its
    // number matches its place in the list.
    if (tids[i] == crashed_tid) write_thread(tids[i], number);
    number++;
  }
  if (image_list != nullptr) {
    // One reader count covers the whole image walk, as BCpmcrash_nasync_image_list_next requires.
    BCpmcrash_nasync_image_list_set_reading(image_list, true);
    for (BCpmcrash_nasync_macho_t* image = BCpmcrash_nasync_image_list_next(image_list, nullptr); image != nullptr;
         image = BCpmcrash_nasync_image_list_next(image_list, image))
      write_section(file, kReportBinaryImages,
                    [&](BCpmcrash_async_file_t* f) { return pmcrash_writer_write_binary_image(f, image); });
    BCpmcrash_nasync_image_list_set_reading(image_list, false);
  }
  pm_crash_phases_mark("images-written");
  number = 0;
  for (size_t i = 0; i < thread_count; i++) {
    if (!written(i)) continue;
    if (tids[i] != crashed_tid) write_thread(tids[i], number);
    number++;
  }

  BCpmcrash_async_objc_cache_free(&objc_cache);
  // The cache flag is released only by the write that claimed it.
  if (symbols != nullptr) symbols->busy.store(false, std::memory_order_release);
  if (tables_held) pmcrash_async_elf_symbol_tables_release();
  // Undone before the flush, so a later refresh finds the list as the tracker left it.
  if (images_updated) BCpmcrash_nasync_image_list_update_end(image_list);
  pm_crash_phases_mark("threads-written");
  // The report is whole and handed to the kernel before the threads go on (once running they
  // compete with this one for the processor); the writer does not wait for each to be scheduled.
  BCpmcrash_async_file_flush(file);
  pm_crash_phases_mark("flushed");
  // With keep_threads_stopped set, the other threads stay stopped after the report.
  if (!writer->keep_threads_stopped) pm_crash_threads_release_all();
  return PMCRASH_ERR_NONE;
}

pmcrash_error_t BCpmcrash_log_writer_close(BCpmcrash_log_writer_t*) { return PMCRASH_ERR_NONE; }

// free(NULL) does nothing, so fields that were never set are fine. The final memset leaves null
// pointers, so calling free twice frees nothing twice.
void BCpmcrash_log_writer_free(BCpmcrash_log_writer_t* writer) {
  free(writer->system.os_version);
  free(writer->system.os_build);
  free(writer->machine.model);
  free(writer->application_info.app_identifier);
  free(writer->application_info.app_version);
  free(writer->application_info.app_marketing_version);
  free(writer->process_info.process_name);
  free(writer->process_info.process_path);
  free(writer->process_info.parent_process_name);
  free(writer->uncaught_exception.name);
  free(writer->uncaught_exception.reason);
  free(writer->uncaught_exception.callstack);
  memset(writer, 0, sizeof *writer);
}

// The state is captured in this frame and passed by pointer, so it is valid only while the
// callback runs. noinline keeps this as a real frame that the callback can walk from.
__attribute__((noinline)) pmcrash_error_t BCpmcrash_async_thread_state_current(
    BCpmcrash_async_thread_state_current_callback callback, void* context) {
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init_current(&state);
  const pmcrash_error_t result = callback(&state, context);
  // Keeps this frame alive (no tail call) while the callback walks from it.
  asm volatile("" ::: "memory");
  return result;
}
