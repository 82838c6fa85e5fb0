// The image reader: one record per loaded image, built at load time (may allocate), read at
// crash time without allocating. Mach-O images are read as the dynamic loader lays them out; ELF
// images (every image of a Linux process) stand behind the same operations:
//
//   operation                         Mach-O                         ELF
//   header address / text range       mach header, __TEXT            ELF header, header..end of the last
//                                                                    executable PT_LOAD
//   CPU type / subtype                header                         e_machine mapped to the Mach CPU types
//   image UUID                        LC_UUID                        NT_GNU_BUILD_ID (up to 32 bytes)
//   map_section(__TEXT,__eh_frame)    the section                    .eh_frame found through PT_GNU_EH_FRAME
//   map_section(__TEXT,__eh_frame_hdr) not found                     .eh_frame_hdr (PT_GNU_EH_FRAME)
//   map_section(__TEXT,__unwind_info) the section                    not found (8)
//   map_section(other)                the section                    not found (8)
//   find_symbol_by_pc / by_name       LC_SYMTAB (+ LC_DYSYMTAB)      .dynsym in memory, then .symtab read
//                                                                    from the file at registration
//   load commands                     mapped load commands           none (next_command returns null)
//
// Unwinders need only: BCpmcrash_async_macho_map_section, BCpmcrash_async_macho_byteorder,
// BCpmcrash_async_macho_cpu_type, the m64 flag, header_address and BCpmcrash_async_image_kind.
#pragma once

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "PMCrashReporter/Source/pmcrash_async_mobject.h"

// Mach-O constants used by the readers.
constexpr uint32_t PM_MH_MAGIC = 0xfeedface;
constexpr uint32_t PM_MH_MAGIC_64 = 0xfeedfacf;
constexpr uint32_t PM_MH_CIGAM = 0xcefaedfe;
constexpr uint32_t PM_MH_CIGAM_64 = 0xcffaedfe;
constexpr uint32_t PM_FAT_MAGIC = 0xcafebabe;
constexpr uint32_t PM_FAT_CIGAM = 0xbebafeca;
constexpr uint32_t PM_LC_SEGMENT = 0x1;
constexpr uint32_t PM_LC_SYMTAB = 0x2;
constexpr uint32_t PM_LC_DYSYMTAB = 0xb;
constexpr uint32_t PM_LC_SEGMENT_64 = 0x19;
constexpr uint32_t PM_LC_UUID = 0x1b;
constexpr uint32_t PM_CPU_TYPE_X86 = 7;
constexpr uint32_t PM_CPU_TYPE_X86_64 = 0x1000007;
constexpr uint32_t PM_CPU_TYPE_ARM = 12;
constexpr uint32_t PM_CPU_TYPE_ARM64 = 0x100000c;

typedef enum {
  PMCRASH_IMAGE_MACHO = 0,
  PMCRASH_IMAGE_ELF = 1,
} pmcrash_image_kind_t;

// Copy of a Mach-O header's first 28 bytes, in the image's byte order; `reserved` stays zero.
typedef struct {
  uint32_t magic;
  uint32_t cputype;
  uint32_t cpusubtype;
  uint32_t filetype;
  uint32_t ncmds;
  uint32_t sizeofcmds;
  uint32_t flags;
  uint32_t reserved;
} pmcrash_macho_header_t;

struct pm_elf_file_symbols;  // platform/crash/pm_elf_file.h

// What the reader learns of an ELF image at load time.
typedef struct {
  pm_vm_address_t load_bias;
  pm_vm_address_t eh_frame_hdr_address;
  pm_vm_size_t eh_frame_hdr_size;
  pm_vm_address_t eh_frame_address;  // 0 when the image has none
  pm_vm_size_t eh_frame_size;
  pm_vm_address_t dynsym_address;  // 0 when the image has none
  uint64_t dynsym_count;
  pm_vm_address_t dynstr_address;
  pm_vm_size_t dynstr_size;
  uint16_t machine;
  struct pm_elf_file_symbols* file_symbols;  // owned; null when the file had no .symtab
} pmcrash_elf_info_t;

struct PMCrashAsyncListNode;

typedef struct BCpmcrash_nasync_macho {
  task_t task;
  pm_vm_address_t header_address;
  pm_vm_off_t vmaddr_slide;
  char* name;
  pmcrash_macho_header_t header;
  pm_vm_size_t header_size;
  uint32_t ncmds;
  pmcrash_async_mobject_t load_commands;  // ELF: the program headers
  pm_vm_address_t text_vmaddr;
  pm_vm_size_t text_size;
  bool m64;
  const BCpmcrash_async_byteorder_t* byteorder;
  struct PMCrashAsyncListNode* list_node;

  // Removed images wait here until the list is freed (a crash-time reader may still hold them).
  struct BCpmcrash_nasync_macho* retired_next;
  // Made at crash time from the loader's list: the name is borrowed and the file's own symbol
  // table is not read.
  bool crash_time;
  // Set at crash time when the loader no longer has the image; the list's walk passes over it.
  bool absent_at_crash;

  pmcrash_image_kind_t kind;
  uint8_t uuid[32];
  uint32_t uuid_length;  // 16 for LC_UUID, the build-id length for ELF, 0 when absent
  pmcrash_elf_info_t elf;
} BCpmcrash_nasync_macho_t;

typedef struct {
  pmcrash_async_mobject_t mobj;
  uint64_t fileoff;
  uint64_t filesize;
} BCpmcrash_async_macho_mapped_segment_t;

typedef struct {
  BCpmcrash_nasync_macho_t* image;
  BCpmcrash_async_macho_mapped_segment_t linkedit;
  void* symtab;
  uint32_t nsyms;
  void* globals;
  uint32_t nglobals;
  void* locals;
  uint32_t nlocals;
  char* string_table;
  size_t string_table_size;
} BCpmcrash_async_macho_symtab_reader_t;

typedef struct {
  uint32_t n_strx;
  uint8_t n_type;
  uint8_t n_sect;
  uint16_t n_desc;
  uint64_t n_value;
  uint64_t normalized_value;
} BCpmcrash_async_macho_symtab_entry_t;

typedef struct pmcrash_async_macho_string {
  BCpmcrash_nasync_macho_t* image;
  pm_vm_address_t address;
  pmcrash_async_mobject_t mobj;
  bool mapped;
  pm_vm_size_t length;
} pmcrash_async_macho_string_t;

typedef void (*pmcrash_async_macho_found_symbol_cb)(pm_vm_address_t address, const char* name, void* ctx);

// Image reader.
pmcrash_error_t BCpmcrash_nasync_macho_init(BCpmcrash_nasync_macho_t* image, task_t task, const char* name,
                                            pm_vm_address_t header_address);
void BCpmcrash_nasync_macho_free(BCpmcrash_nasync_macho_t* image);
// Crash time: the same for an ELF image, without allocating. `name` is borrowed and must outlive
// the record; only the image's mapped tables (no file) are read.
pmcrash_error_t BCpmcrash_async_macho_init_at_crash(BCpmcrash_nasync_macho_t* image, task_t task, const char* name,
                                                    pm_vm_address_t header_address);

pmcrash_image_kind_t BCpmcrash_async_image_kind(const BCpmcrash_nasync_macho_t* image);
const BCpmcrash_async_byteorder_t* BCpmcrash_async_macho_byteorder(const BCpmcrash_nasync_macho_t* image);
const pmcrash_macho_header_t* BCpmcrash_async_macho_header(const BCpmcrash_nasync_macho_t* image);
pm_vm_size_t BCpmcrash_async_macho_header_size(const BCpmcrash_nasync_macho_t* image);
uint32_t BCpmcrash_async_macho_cpu_type(const BCpmcrash_nasync_macho_t* image);
uint32_t BCpmcrash_async_macho_cpu_subtype(const BCpmcrash_nasync_macho_t* image);
bool BCpmcrash_async_macho_contains_address(const BCpmcrash_nasync_macho_t* image, pm_vm_address_t address);
// The image UUID (LC_UUID or the ELF build-id); 8 when the image has none.
pmcrash_error_t BCpmcrash_async_image_uuid(const BCpmcrash_nasync_macho_t* image, const uint8_t** bytes,
                                           size_t* length);

// Load commands (Mach-O only; null for ELF).
void* BCpmcrash_async_macho_next_command(BCpmcrash_nasync_macho_t* image, void* previous);
void* BCpmcrash_async_macho_next_command_type(BCpmcrash_nasync_macho_t* image, void* previous, uint32_t type);
void* BCpmcrash_async_macho_find_command(BCpmcrash_nasync_macho_t* image, uint32_t type);
void* BCpmcrash_async_macho_find_segment_cmd(BCpmcrash_nasync_macho_t* image, const char* segment_name);

// Segments and sections.
pmcrash_error_t BCpmcrash_async_macho_map_segment(BCpmcrash_nasync_macho_t* image, const char* segment_name,
                                                  BCpmcrash_async_macho_mapped_segment_t* segment);
void BCpmcrash_async_macho_mapped_segment_free(BCpmcrash_async_macho_mapped_segment_t* segment);
pmcrash_error_t BCpmcrash_async_macho_map_section(BCpmcrash_nasync_macho_t* image, const char* segment_name,
                                                  const char* section_name, pmcrash_async_mobject_t* mobj);

// Symbols.
pmcrash_error_t BCpmcrash_async_macho_symtab_reader_init(BCpmcrash_async_macho_symtab_reader_t* reader,
                                                         BCpmcrash_nasync_macho_t* image);
BCpmcrash_async_macho_symtab_entry_t BCpmcrash_async_macho_symtab_reader_read(
    BCpmcrash_async_macho_symtab_reader_t* reader, void* symtab, uint32_t index);
const char* BCpmcrash_async_macho_symtab_reader_symbol_name(BCpmcrash_async_macho_symtab_reader_t* reader,
                                                            uint32_t n_strx);
void BCpmcrash_async_macho_symtab_reader_free(BCpmcrash_async_macho_symtab_reader_t* reader);

pmcrash_error_t BCpmcrash_async_macho_find_symbol_by_pc(BCpmcrash_nasync_macho_t* image, pm_vm_address_t pc,
                                                        pmcrash_async_macho_found_symbol_cb callback, void* ctx);
pmcrash_error_t BCpmcrash_async_macho_find_symbol_by_name(BCpmcrash_nasync_macho_t* image, const char* name,
                                                          pm_vm_address_t* address);

// Symbolication strategy bits of the combined lookup.
constexpr uint32_t PMCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE = 1;
constexpr uint32_t PMCRASH_ASYNC_SYMBOL_STRATEGY_OBJC = 2;

struct BCpmcrash_async_objc_cache;
pmcrash_error_t BCpmcrash_async_find_symbol(BCpmcrash_nasync_macho_t* image, uint32_t strategy,
                                            struct BCpmcrash_async_objc_cache* objc_cache, pm_vm_address_t pc,
                                            pmcrash_async_macho_found_symbol_cb callback, void* ctx);

// Lazily mapped strings of the image (Objective-C names).
pmcrash_error_t pmcrash_async_macho_string_init(pmcrash_async_macho_string_t* string, BCpmcrash_nasync_macho_t* image,
                                                pm_vm_address_t address);
pmcrash_error_t pmcrash_async_macho_string_get_length(pmcrash_async_macho_string_t* string, pm_vm_size_t* length);
pmcrash_error_t pmcrash_async_macho_string_get_pointer(pmcrash_async_macho_string_t* string, const char** pointer);
void pmcrash_async_macho_string_free(pmcrash_async_macho_string_t* string);
