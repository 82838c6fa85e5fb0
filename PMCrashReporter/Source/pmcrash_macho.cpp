/*
 * Reads a loaded Mach-O image in a task through mapped memory objects, and hands images that start
 * with the ELF magic to the ELF code. Init reads the header, picks the 32- or 64-bit layout and
 * the byte order, maps the load commands, and finds __TEXT to derive the slide and the UUID.
 * Load-command iteration checks that each command lies inside that mapping before any field is
 * read; segment and section lookup build on it, and the symbol-table reader maps __LINKEDIT and
 * finds the symbols and strings inside it. Lookup by pc picks the closest preceding symbol, and
 * find_symbol merges that with an Objective-C method lookup. Strings are mapped lazily, growing a
 * page at a time until their terminating zero.
 */
#include "PMCrashReporter/Source/pmcrash_macho.h"

#include <cstdlib>
#include <cstring>

#include "PMCrashReporter/Source/pmcrash_elf.h"
#include "PMCrashReporter/Source/pmcrash_objc.h"

namespace {

// The sizes of a segment command and of a section entry in each layout. Field offsets used below
// are counted from the start of these records.
constexpr size_t kSegment64Size = 72;
constexpr size_t kSegment32Size = 56;
constexpr size_t kSection64Size = 80;
constexpr size_t kSection32Size = 68;

// Converts a value from the image's byte order, as chosen by init from the magic.
uint32_t swap32(const BCpmcrash_nasync_macho_t* image, uint32_t v) { return image->byteorder->swap32(v); }
uint64_t swap64(const BCpmcrash_nasync_macho_t* image, uint64_t v) { return image->byteorder->swap64(v); }

// Copies the bytes out, so mapped data is never read through a pointer that may be unaligned.
uint32_t load_u32(const void* p) {
  uint32_t v;
  BCpmcrash_async_memcpy(&v, p, sizeof v);
  return v;
}
uint64_t load_u64(const void* p) {
  uint64_t v;
  BCpmcrash_async_memcpy(&v, p, sizeof v);
  return v;
}
uint16_t load_u16(const void* p) {
  uint16_t v;
  BCpmcrash_async_memcpy(&v, p, sizeof v);
  return v;
}

// Field readers over a command or header in the image's byte order.
uint32_t field32(const BCpmcrash_nasync_macho_t* image, const void* base, size_t offset) {
  return swap32(image, load_u32(static_cast<const uint8_t*>(base) + offset));
}
uint64_t field64(const BCpmcrash_nasync_macho_t* image, const void* base, size_t offset) {
  return swap64(image, load_u64(static_cast<const uint8_t*>(base) + offset));
}
// A pointer-width field: 8 bytes in a 64-bit image, 4 in a 32-bit one.
uint64_t field_word(const BCpmcrash_nasync_macho_t* image, const void* base, size_t offset64, size_t offset32) {
  return image->m64 ? field64(image, base, offset64) : field32(image, base, offset32);
}

// Undoes what init does first: the name copy and the extra send reference on the task. It runs on
// every failed Mach-O init and in free.
void release_init_resources(BCpmcrash_nasync_macho_t* image) {
  free(image->name);
  image->name = nullptr;
  mach_port_mod_refs(mach_task_self(), image->task, MACH_PORT_RIGHT_SEND, -1);
}

const char* image_name(const BCpmcrash_nasync_macho_t* image) { return image->name ? image->name : "(null)"; }

}  // namespace

// Takes a send reference on task, which every failure path drops again. On success, the image
// holds the reference until BCpmcrash_nasync_macho_free.
pmcrash_error_t BCpmcrash_nasync_macho_init(BCpmcrash_nasync_macho_t* image, task_t task, const char* name,
                                            pm_vm_address_t header_address) {
  image->task = task;
  image->header_address = header_address;
  image->name = strdup(name ? name : "");
  image->list_node = nullptr;
  mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);

  // 28 bytes cover the 32-bit header and are enough to tell ELF from Mach-O by the magic.
  uint8_t raw[28];
  kern_return_t kr = BCpmcrash_async_task_read_raw(task, header_address, raw, sizeof raw);
  if (kr != KERN_SUCCESS) {
    PMCR_LOG("Failed to read Mach-O header from 0x%llx for image %s, kern_error=%d", (unsigned long long)header_address,
             image_name(image), kr);
    release_init_resources(image);
    return PMCRASH_ERR_INTERNAL;
  }

  // On ELF, the rest of the work goes to the ELF code. The task reference and the name are kept
  // only if that succeeds.
  if (raw[0] == 0x7f && raw[1] == 'E' && raw[2] == 'L' && raw[3] == 'F') {
    image->kind = PMCRASH_IMAGE_ELF;
    pmcrash_error_t err = pmcrash_nasync_elf_init(image);
    if (err != PMCRASH_ERR_NONE) release_init_resources(image);
    return err;
  }

  image->kind = PMCRASH_IMAGE_MACHO;
  BCpmcrash_async_memset(&image->header, 0, sizeof image->header);
  BCpmcrash_async_memcpy(&image->header, raw, sizeof raw);
  uint32_t magic = image->header.magic;
  // The swapped magics select swapped byte order, so later header fields read correctly. Universal
  // archives and unknown magics are rejected.
  switch (magic) {
    case PM_MH_MAGIC:
      image->m64 = false;
      image->byteorder = BCpmcrash_async_byteorder_direct();
      break;
    case PM_MH_MAGIC_64:
      image->m64 = true;
      image->byteorder = BCpmcrash_async_byteorder_direct();
      break;
    case PM_MH_CIGAM:
      image->m64 = false;
      image->byteorder = BCpmcrash_async_byteorder_swapped();
      break;
    case PM_MH_CIGAM_64:
      image->m64 = true;
      image->byteorder = BCpmcrash_async_byteorder_swapped();
      break;
    case PM_FAT_MAGIC:
    case PM_FAT_CIGAM:
      PMCR_LOG("%s called with an unsupported universal Mach-O archive in: %s", "BCpmcrash_nasync_macho_init",
               image_name(image));
      release_init_resources(image);
      return PMCRASH_ERR_INVAL;
    default:
      PMCR_LOG("Unknown Mach-O magic: 0x%x in: %s", magic, image_name(image));
      release_init_resources(image);
      return PMCRASH_ERR_INVAL;
  }

  // The load commands begin right after the header: at 28 bytes in a 32-bit image and at 32 in a
  // 64-bit one.
  image->header_size = image->m64 ? 32 : 28;
  image->ncmds = swap32(image, image->header.ncmds);
  uint32_t sizeofcmds = swap32(image, image->header.sizeofcmds);
  pmcrash_error_t err =
      BCpmcrash_async_mobject_init(&image->load_commands, task, header_address + image->header_size, sizeofcmds, true);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("Failed to map Mach-O load commands in image %s", image_name(image));
    release_init_resources(image);
    return err;
  }

  uint32_t segment_type = image->m64 ? PM_LC_SEGMENT_64 : PM_LC_SEGMENT;
  size_t segment_size = image->m64 ? kSegment64Size : kSegment32Size;
  void* cmd = nullptr;
  // Only the first __TEXT segment is used, and init succeeds as soon as it is found. Each segment
  // command is checked at its full fixed size before its name is read, and a short one fails init.
  while ((cmd = BCpmcrash_async_macho_next_command_type(image, cmd, segment_type)) != nullptr) {
    if (!BCpmcrash_async_mobject_verify_local_pointer(&image->load_commands, reinterpret_cast<uintptr_t>(cmd), 0,
                                                      segment_size)) {
      PMCR_LOG("LC_SEGMENT command was too short");
      BCpmcrash_async_mobject_free(&image->load_commands);
      release_init_resources(image);
      return PMCRASH_ERR_INVAL;
    }
    // The segment name is the 16 bytes starting at offset 8, and may lack a terminator, hence the
    // bounded compare.
    if (BCpmcrash_async_strncmp(static_cast<const char*>(cmd) + 8, "__TEXT", 16) != 0) continue;
    image->text_vmaddr = field_word(image, cmd, 24, 24);
    image->text_size = field_word(image, cmd, 32, 28);
    // The slide is the distance between where the image was loaded and where __TEXT asks to be
    // loaded. For example, a header at 0x10a000000 with a vmaddr of 0x100000000 gives 0xa000000.
    image->vmaddr_slide = static_cast<pm_vm_off_t>(header_address - image->text_vmaddr);

    // The image UUID, when it carries one.
    image->uuid_length = 0;
    // The UUID command needs 24 bytes: an 8-byte command header followed by 16 bytes of UUID.
    // Without one, uuid_length stays 0, and BCpmcrash_async_image_uuid reports that as not found.
    if (void* uuid_cmd = BCpmcrash_async_macho_find_command(image, PM_LC_UUID)) {
      if (BCpmcrash_async_mobject_verify_local_pointer(&image->load_commands, reinterpret_cast<uintptr_t>(uuid_cmd), 0,
                                                       24)) {
        BCpmcrash_async_memcpy(image->uuid, static_cast<uint8_t*>(uuid_cmd) + 8, 16);
        image->uuid_length = 16;
      }
    }
    return PMCRASH_ERR_NONE;
  }

  PMCR_LOG("Could not find __TEXT segment!");
  BCpmcrash_async_mobject_free(&image->load_commands);
  release_init_resources(image);
  return PMCRASH_ERR_INVAL;
}

// Zeroes the whole struct and then uses the caller's name pointer without copying it. Only ELF
// images are accepted. The task reference is taken just before the ELF init and dropped if that
// init fails.
pmcrash_error_t BCpmcrash_async_macho_init_at_crash(BCpmcrash_nasync_macho_t* image, task_t task, const char* name,
                                                    pm_vm_address_t header_address) {
  BCpmcrash_async_memset(image, 0, sizeof *image);
  image->task = task;
  image->header_address = header_address;
  image->name = const_cast<char*>(name);
  image->crash_time = true;
  uint8_t magic[4];
  if (BCpmcrash_async_task_read_raw(task, header_address, magic, sizeof magic) != KERN_SUCCESS || magic[0] != 0x7f ||
      magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F')
    return PMCRASH_ERR_INVAL;
  image->kind = PMCRASH_IMAGE_ELF;
  mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
  const pmcrash_error_t err = pmcrash_nasync_elf_init(image);
  if (err != PMCRASH_ERR_NONE) mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, -1);
  return err;
}

// Frees the ELF state first, then the load-command mapping, and then the name and the task
// reference.
void BCpmcrash_nasync_macho_free(BCpmcrash_nasync_macho_t* image) {
  if (image->kind == PMCRASH_IMAGE_ELF) pmcrash_nasync_elf_free(image);
  BCpmcrash_async_mobject_free(&image->load_commands);
  release_init_resources(image);
}

pmcrash_image_kind_t BCpmcrash_async_image_kind(const BCpmcrash_nasync_macho_t* image) { return image->kind; }

const BCpmcrash_async_byteorder_t* BCpmcrash_async_macho_byteorder(const BCpmcrash_nasync_macho_t* image) {
  return image->byteorder;
}

const pmcrash_macho_header_t* BCpmcrash_async_macho_header(const BCpmcrash_nasync_macho_t* image) {
  return &image->header;
}

pm_vm_size_t BCpmcrash_async_macho_header_size(const BCpmcrash_nasync_macho_t* image) { return image->header_size; }

uint32_t BCpmcrash_async_macho_cpu_type(const BCpmcrash_nasync_macho_t* image) {
  return image->byteorder->swap32(image->header.cputype);
}

uint32_t BCpmcrash_async_macho_cpu_subtype(const BCpmcrash_nasync_macho_t* image) {
  return image->byteorder->swap32(image->header.cpusubtype);
}

bool BCpmcrash_async_macho_contains_address(const BCpmcrash_nasync_macho_t* image, pm_vm_address_t address) {
  // The subtraction is unsigned, so it follows the lower-bound check. The range starts at
  // header_address: with a header at 0x1000 and a text_size of 0x500, 0x14ff is inside and 0x1500
  // is not.
  return address >= image->header_address && address - image->header_address < image->text_size;
}

pmcrash_error_t BCpmcrash_async_image_uuid(const BCpmcrash_nasync_macho_t* image, const uint8_t** bytes,
                                           size_t* length) {
  if (image->uuid_length == 0) return PMCRASH_ERR_NOTFOUND;
  *bytes = image->uuid;
  *length = image->uuid_length;
  return PMCRASH_ERR_NONE;
}

// With no previous command, returns the first command right after the header, which needs
// sizeofcmds to be at least 8. Otherwise, steps by cmdsize and checks that both the next command's
// 8-byte header and its full cmdsize lie in the mapping. Returns null for a non-Mach-O image.
void* BCpmcrash_async_macho_next_command(BCpmcrash_nasync_macho_t* image, void* previous) {
  if (image->kind != PMCRASH_IMAGE_MACHO) return nullptr;
  const pmcrash_async_mobject_t* lc = &image->load_commands;
  if (previous == nullptr) {
    if (swap32(image, image->header.sizeofcmds) < 8) {
      PMCR_LOG("Mach-O sizeofcmds is less than sizeof(struct load_command) in %s", image_name(image));
      return nullptr;
    }
    return BCpmcrash_async_mobject_remap_address(lc, image->header_address + image->header_size, 0, 8);
  }

  uintptr_t prev = reinterpret_cast<uintptr_t>(previous);
  if (!BCpmcrash_async_mobject_verify_local_pointer(lc, prev, 0, 8)) {
    PMCR_LOG("Failed to map LC_CMD at address %p in: %s", previous, image_name(image));
    return nullptr;
  }
  uint32_t cmdsize = field32(image, previous, 4);
  // A cmdsize below 8 would not step past the command's own header; zero would repeat the same
  // command forever.
  if (cmdsize < 8) {
    PMCR_LOG("Found invalid 0-length cmdsize in LC_CMD at address %p in: %s (terminating further iteration)", previous,
             image_name(image));
    return nullptr;
  }
  // Stops before prev + cmdsize can wrap past the top of the address space.
  if (UINTPTR_MAX - cmdsize < prev) {
    PMCR_LOG("Found invalid cmdsize in LC_CMD at address %p in: %s", previous, image_name(image));
    return nullptr;
  }
  uintptr_t next = prev + cmdsize;
  // Reaching the end of the mapped commands is the normal end of the walk.
  if (next >= lc->local_address + lc->length) return nullptr;
  if (!BCpmcrash_async_mobject_verify_local_pointer(lc, next, 0, 8) ||
      !BCpmcrash_async_mobject_verify_local_pointer(lc, next, 0, field32(image, reinterpret_cast<void*>(next), 4))) {
    PMCR_LOG("Failed to map LC_CMD at address %p in: %s", reinterpret_cast<void*>(next), image_name(image));
    return nullptr;
  }
  return reinterpret_cast<void*>(next);
}

// Walks every command and returns the next one whose cmd field, at offset 0, equals type.
void* BCpmcrash_async_macho_next_command_type(BCpmcrash_nasync_macho_t* image, void* previous, uint32_t type) {
  void* cmd = previous;
  while ((cmd = BCpmcrash_async_macho_next_command(image, cmd)) != nullptr) {
    if (!BCpmcrash_async_mobject_verify_local_pointer(&image->load_commands, reinterpret_cast<uintptr_t>(cmd), 0, 8)) {
      PMCR_LOG("Failed to map LC_CMD at address %p in: %s", cmd, image_name(image));
      return nullptr;
    }
    if (field32(image, cmd, 0) == type) return cmd;
  }
  return nullptr;
}

void* BCpmcrash_async_macho_find_command(BCpmcrash_nasync_macho_t* image, uint32_t type) {
  return BCpmcrash_async_macho_next_command_type(image, nullptr, type);
}

// Each segment command is checked at its full fixed size before its name is compared. A short one
// ends the search with null.
void* BCpmcrash_async_macho_find_segment_cmd(BCpmcrash_nasync_macho_t* image, const char* segment_name) {
  uint32_t type = image->m64 ? PM_LC_SEGMENT_64 : PM_LC_SEGMENT;
  size_t size = image->m64 ? kSegment64Size : kSegment32Size;
  void* cmd = nullptr;
  while ((cmd = BCpmcrash_async_macho_next_command_type(image, cmd, type)) != nullptr) {
    if (!BCpmcrash_async_mobject_verify_local_pointer(&image->load_commands, reinterpret_cast<uintptr_t>(cmd), 0,
                                                      size)) {
      return nullptr;
    }
    if (BCpmcrash_async_strncmp(static_cast<const char*>(cmd) + 8, segment_name, 16) == 0) return cmd;
  }
  return nullptr;
}

// Maps the segment at its vmaddr plus the slide. fileoff is kept so that file offsets from the
// symbol table can be turned into offsets inside this mapping.
pmcrash_error_t BCpmcrash_async_macho_map_segment(BCpmcrash_nasync_macho_t* image, const char* segment_name,
                                                  BCpmcrash_async_macho_mapped_segment_t* segment) {
  void* cmd = BCpmcrash_async_macho_find_segment_cmd(image, segment_name);
  if (cmd == nullptr) return PMCRASH_ERR_NOTFOUND;
  uint64_t vmaddr = field_word(image, cmd, 24, 24);
  uint64_t vmsize = field_word(image, cmd, 32, 28);
  segment->fileoff = field_word(image, cmd, 40, 32);
  segment->filesize = field_word(image, cmd, 48, 36);
  return BCpmcrash_async_mobject_init(&segment->mobj, image->task, vmaddr + image->vmaddr_slide, vmsize, false);
}

void BCpmcrash_async_macho_mapped_segment_free(BCpmcrash_async_macho_mapped_segment_t* segment) {
  BCpmcrash_async_mobject_free(&segment->mobj);
}

// The segment match comes from find_segment_cmd, and only section names are compared here. The
// section entries follow the segment command directly, and each one is checked before it is read.
pmcrash_error_t BCpmcrash_async_macho_map_section(BCpmcrash_nasync_macho_t* image, const char* segment_name,
                                                  const char* section_name, pmcrash_async_mobject_t* mobj) {
  if (image->kind == PMCRASH_IMAGE_ELF) return pmcrash_async_elf_map_section(image, segment_name, section_name, mobj);
  void* cmd = BCpmcrash_async_macho_find_segment_cmd(image, segment_name);
  if (cmd == nullptr) return PMCRASH_ERR_NOTFOUND;
  // The section count sits at offset 64 of a 64-bit segment command and at offset 48 of a 32-bit
  // one.
  uint32_t nsects = field32(image, cmd, image->m64 ? 64 : 48);
  if (nsects == 0) return PMCRASH_ERR_NOTFOUND;
  size_t header_size = image->m64 ? kSegment64Size : kSegment32Size;
  size_t section_size = image->m64 ? kSection64Size : kSection32Size;
  uintptr_t section = reinterpret_cast<uintptr_t>(cmd) + header_size;
  for (uint32_t i = 0; i < nsects; ++i, section += section_size) {
    if (!BCpmcrash_async_mobject_verify_local_pointer(&image->load_commands, section, 0, section_size)) {
      PMCR_LOG("Section table entry outside of expected range; searching for (%s,%s)", segment_name, section_name);
      return PMCRASH_ERR_INVAL;
    }
    const void* s = reinterpret_cast<const void*>(section);
    if (BCpmcrash_async_strncmp(static_cast<const char*>(s), section_name, 16) != 0) continue;
    uint64_t addr = field_word(image, s, 32, 32);
    uint64_t size = field_word(image, s, 40, 36);
    return BCpmcrash_async_mobject_init(mobj, image->task, addr + image->vmaddr_slide, size, true);
  }
  return PMCRASH_ERR_NOTFOUND;
}

// Maps __LINKEDIT and finds the symbol and string tables inside it. Every failure after the
// mapping unmaps it again, so on success the caller must free the reader.
pmcrash_error_t BCpmcrash_async_macho_symtab_reader_init(BCpmcrash_async_macho_symtab_reader_t* reader,
                                                         BCpmcrash_nasync_macho_t* image) {
  if (image->kind != PMCRASH_IMAGE_MACHO) return PMCRASH_ERR_NOTSUP;
  void* symtab_cmd = BCpmcrash_async_macho_find_command(image, PM_LC_SYMTAB);
  void* dysymtab_cmd = BCpmcrash_async_macho_find_command(image, PM_LC_DYSYMTAB);
  if (symtab_cmd == nullptr) {
    PMCR_LOG("could not find LC_SYMTAB load command");
    return PMCRASH_ERR_NOTFOUND;
  }
  // The commands' fixed fields must lie in the mapping even when cmdsize says less.
  if (!BCpmcrash_async_mobject_verify_local_pointer(&image->load_commands, reinterpret_cast<uintptr_t>(symtab_cmd), 0,
                                                    24) ||
      (dysymtab_cmd != nullptr && !BCpmcrash_async_mobject_verify_local_pointer(
                                      &image->load_commands, reinterpret_cast<uintptr_t>(dysymtab_cmd), 0, 24))) {
    return PMCRASH_ERR_INVAL;
  }

  pmcrash_error_t err = BCpmcrash_async_macho_map_segment(image, "__LINKEDIT", &reader->linkedit);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("pmcrash_async_mobject_init() failure: %d in %s", err, image_name(image));
    return PMCRASH_ERR_INTERNAL;
  }

  uint32_t symoff = field32(image, symtab_cmd, 8);
  uint32_t nsyms = field32(image, symtab_cmd, 12);
  uint32_t stroff = field32(image, symtab_cmd, 16);
  uint32_t strsize = field32(image, symtab_cmd, 20);
  uint64_t entry_size = image->m64 ? 16 : 12;
  const pmcrash_async_mobject_t* le = &reader->linkedit.mobj;
  // File offsets become offsets into __LINKEDIT. For example, symoff 0x5000 with a __LINKEDIT
  // fileoff of 0x4000 gives 0x1000.
  pm_vm_off_t sym_offset = static_cast<pm_vm_off_t>(static_cast<uint64_t>(symoff) - reader->linkedit.fileoff);
  // entry_size is 64-bit, so the product is computed in 64 bits before it is narrowed to size_t.
  void* symtab =
      BCpmcrash_async_mobject_remap_address(le, le->task_address, sym_offset, static_cast<size_t>(nsyms * entry_size));
  if (symtab == nullptr) {
    PMCR_LOG("pmcrash_async_mobject_remap_address(mobj, %llx, %llx) returned NULL mapping __LINKEDIT.symoff in %s",
             (unsigned long long)le->task_address, (unsigned long long)sym_offset, image_name(image));
    BCpmcrash_async_macho_mapped_segment_free(&reader->linkedit);
    return PMCRASH_ERR_INTERNAL;
  }
  pm_vm_off_t str_offset = static_cast<pm_vm_off_t>(static_cast<uint64_t>(stroff) - reader->linkedit.fileoff);
  void* strings = BCpmcrash_async_mobject_remap_address(le, le->task_address, str_offset, strsize);
  if (strings == nullptr) {
    PMCR_LOG("pmcrash_async_mobject_remap_address(mobj, %llx, %llx) returned NULL mapping __LINKEDIT.stroff in %s",
             (unsigned long long)le->task_address, (unsigned long long)str_offset, image_name(image));
    BCpmcrash_async_macho_mapped_segment_free(&reader->linkedit);
    return PMCRASH_ERR_INTERNAL;
  }

  reader->image = image;
  reader->symtab = symtab;
  reader->nsyms = nsyms;
  reader->string_table = static_cast<char*>(strings);
  reader->string_table_size = strsize;
  reader->globals = nullptr;
  reader->nglobals = 0;
  reader->locals = nullptr;
  reader->nlocals = 0;

  // The dynamic symbol table splits the symbols into a global range and a local range. Without it,
  // both stay null and lookups scan the whole table.
  if (dysymtab_cmd != nullptr) {
    uint32_t ilocalsym = field32(image, dysymtab_cmd, 8);
    uint32_t nlocalsym = field32(image, dysymtab_cmd, 12);
    uint32_t iextdefsym = field32(image, dysymtab_cmd, 16);
    uint32_t nextdefsym = field32(image, dysymtab_cmd, 20);
    // 64-bit sums: 32-bit ones can wrap and pass the check with ranges outside the table.
    uint64_t ext_end = static_cast<uint64_t>(iextdefsym) + nextdefsym;
    uint64_t local_end = static_cast<uint64_t>(ilocalsym) + nlocalsym;
    if (ext_end > nsyms || local_end > nsyms) {
      PMCR_LOG("iextdefsym=%llx, ilocalsym=%llx out of range nsym=%x", (unsigned long long)ext_end,
               (unsigned long long)local_end, nsyms);
      BCpmcrash_async_macho_mapped_segment_free(&reader->linkedit);
      return PMCRASH_ERR_INVAL;
    }
    // Start index times entry size locates each range inside the table; the bounds check above
    // keeps both ranges within nsyms.
    reader->globals = static_cast<uint8_t*>(symtab) + iextdefsym * entry_size;
    reader->nglobals = nextdefsym;
    reader->locals = static_cast<uint8_t*>(symtab) + ilocalsym * entry_size;
    reader->nlocals = nlocalsym;
  }
  return PMCRASH_ERR_NONE;
}

// Entry layout: string index at offset 0, type at 4, section at 5, a 16-bit desc at 6, and the
// value at 8 (8 bytes in a 64-bit image, 4 in a 32-bit one). No bounds check is made; the caller
// passes an index below the table's count.
BCpmcrash_async_macho_symtab_entry_t BCpmcrash_async_macho_symtab_reader_read(
    BCpmcrash_async_macho_symtab_reader_t* reader, void* symtab, uint32_t index) {
  const BCpmcrash_nasync_macho_t* image = reader->image;
  BCpmcrash_async_macho_symtab_entry_t entry;
  if (image->m64) {
    const uint8_t* p = static_cast<const uint8_t*>(symtab) + static_cast<size_t>(index) * 16;
    entry.n_strx = field32(image, p, 0);
    entry.n_type = p[4];
    entry.n_sect = p[5];
    entry.n_desc = image->byteorder->swap16(load_u16(p + 6));
    entry.n_value = field64(image, p, 8);
  } else {
    const uint8_t* p = static_cast<const uint8_t*>(symtab) + static_cast<size_t>(index) * 12;
    entry.n_strx = field32(image, p, 0);
    entry.n_type = p[4];
    entry.n_sect = p[5];
    entry.n_desc = image->byteorder->swap16(load_u16(p + 6));
    entry.n_value = field32(image, p, 8);
  }
  entry.normalized_value = entry.n_value;
  if (entry.n_desc & 0x0008) entry.normalized_value |= 1;  // Thumb definition
  return entry;
}

// Walks one byte at a time, checking each against the __LINKEDIT mapping, until it finds a zero,
// and returns the start. Returns null if the offset would overflow or the mapping ends first. The
// bound is the mapping, not string_table_size.
const char* BCpmcrash_async_macho_symtab_reader_symbol_name(BCpmcrash_async_macho_symtab_reader_t* reader,
                                                            uint32_t n_strx) {
  const pmcrash_async_mobject_t* le = &reader->linkedit.mobj;
  uintptr_t start = reinterpret_cast<uintptr_t>(reader->string_table);
  if (UINTPTR_MAX - n_strx < start) return nullptr;
  start += n_strx;
  for (uintptr_t p = start;; ++p) {
    if (!BCpmcrash_async_mobject_verify_local_pointer(le, p, 0, 1)) {
      PMCR_LOG("End of mobject reached while walking string");
      return nullptr;
    }
    if (*reinterpret_cast<const char*>(p) == 0) return reinterpret_cast<const char*>(start);
  }
}

void BCpmcrash_async_macho_symtab_reader_free(BCpmcrash_async_macho_symtab_reader_t* reader) {
  BCpmcrash_async_macho_mapped_segment_free(&reader->linkedit);
}

namespace {

// Only entries whose type bits pass this mask test take part in lookups.
bool symbol_counts(const BCpmcrash_async_macho_symtab_entry_t& entry) { return (entry.n_type & 0xee) == 0x0e; }

// Keeps the entry with the largest n_value at or below the search address; ties keep the earlier.
void scan_best(BCpmcrash_async_macho_symtab_reader_t* reader, void* table, uint32_t count, pm_vm_address_t search,
               bool* found, BCpmcrash_async_macho_symtab_entry_t* best) {
  for (uint32_t i = 0; i < count; ++i) {
    BCpmcrash_async_macho_symtab_entry_t entry = BCpmcrash_async_macho_symtab_reader_read(reader, table, i);
    if (!symbol_counts(entry) || entry.n_value > search) continue;
    if (!*found || entry.n_value > best->n_value) {
      *best = entry;
      *found = true;
    }
  }
}

}  // namespace

// Subtracts the slide from pc so it can be compared with unslid symbol values, and reports the
// winner's address slid back. For example, pc 0xa001234 with slide 0xa000000 searches for 0x1234;
// between symbols at 0x1000 and 0x1200, 0x1200 wins.
pmcrash_error_t BCpmcrash_async_macho_find_symbol_by_pc(BCpmcrash_nasync_macho_t* image, pm_vm_address_t pc,
                                                        pmcrash_async_macho_found_symbol_cb callback, void* ctx) {
  if (image->kind == PMCRASH_IMAGE_ELF) return pmcrash_async_elf_find_symbol_by_pc(image, pc, callback, ctx);
  BCpmcrash_async_macho_symtab_reader_t reader;
  pmcrash_error_t err = BCpmcrash_async_macho_symtab_reader_init(&reader, image);
  if (err != PMCRASH_ERR_NONE) return err;

  pm_vm_address_t search = pc - static_cast<pm_vm_address_t>(image->vmaddr_slide);
  bool found = false;
  BCpmcrash_async_macho_symtab_entry_t best = {};
  // found and best are shared across both scans, so the closest symbol from either range wins.
  if (reader.globals != nullptr && reader.locals != nullptr) {
    scan_best(&reader, reader.globals, reader.nglobals, search, &found, &best);
    scan_best(&reader, reader.locals, reader.nlocals, search, &found, &best);
  } else {
    scan_best(&reader, reader.symtab, reader.nsyms, search, &found, &best);
  }

  if (!found) {
    err = PMCRASH_ERR_NOTFOUND;
  } else {
    const char* name = BCpmcrash_async_macho_symtab_reader_symbol_name(&reader, best.n_strx);
    if (name == nullptr) {
      PMCR_LOG("Failed to read symbol name");
      err = PMCRASH_ERR_INVAL;
    } else {
      callback(best.normalized_value + static_cast<pm_vm_address_t>(image->vmaddr_slide), name, ctx);
      err = PMCRASH_ERR_NONE;
    }
  }
  // The reader is freed on every path once init has succeeded.
  BCpmcrash_async_macho_symtab_reader_free(&reader);
  return err;
}

// A linear scan of the whole table in which the first entry with a matching name wins. Entries
// whose names cannot be read are skipped.
pmcrash_error_t BCpmcrash_async_macho_find_symbol_by_name(BCpmcrash_nasync_macho_t* image, const char* name,
                                                          pm_vm_address_t* address) {
  if (image->kind == PMCRASH_IMAGE_ELF) return pmcrash_async_elf_find_symbol_by_name(image, name, address);
  BCpmcrash_async_macho_symtab_reader_t reader;
  pmcrash_error_t err = BCpmcrash_async_macho_symtab_reader_init(&reader, image);
  if (err != PMCRASH_ERR_NONE) return err;
  err = PMCRASH_ERR_NOTFOUND;
  for (uint32_t i = 0; i < reader.nsyms; ++i) {
    BCpmcrash_async_macho_symtab_entry_t entry = BCpmcrash_async_macho_symtab_reader_read(&reader, reader.symtab, i);
    if (!symbol_counts(entry)) continue;
    const char* sym = BCpmcrash_async_macho_symtab_reader_symbol_name(&reader, entry.n_strx);
    if (sym != nullptr && BCpmcrash_async_strcmp(sym, name) == 0) {
      *address = entry.normalized_value + static_cast<pm_vm_address_t>(image->vmaddr_slide);
      err = PMCRASH_ERR_NONE;
      break;
    }
  }
  BCpmcrash_async_macho_symtab_reader_free(&reader);
  return err;
}

namespace {

// The best result so far, shared by both lookup callbacks through ctx. name holds up to 255
// characters plus the terminator.
struct SymbolCandidate {
  char name[256];
  bool found;
  pm_vm_address_t start;
};

void macho_symbol_callback(pm_vm_address_t address, const char* name, void* ctx) {
  auto* candidate = static_cast<SymbolCandidate*>(ctx);
  // A result with a lower start than the current one is ignored, and an equal start replaces it.
  // For example, a symbol at 0x1200 followed by a method at 0x1240 keeps the method.
  if (candidate->found && candidate->start > address) return;
  size_t i = 0;
  for (; i < sizeof candidate->name - 1 && name[i] != 0; ++i) candidate->name[i] = name[i];
  candidate->name[i] = 0;
  candidate->start = address;
  candidate->found = true;
}

// Uses the same start rule as macho_symbol_callback. If any length or pointer of the strings
// cannot be read, it logs and leaves the candidate unchanged.
void objc_symbol_callback(bool is_class_method, pmcrash_async_macho_string_t* class_name,
                          pmcrash_async_macho_string_t* method_name, pm_vm_address_t imp, void* ctx) {
  auto* candidate = static_cast<SymbolCandidate*>(ctx);
  if (candidate->found && candidate->start > imp) return;
  pm_vm_size_t class_length = 0, method_length = 0;
  const char* class_pointer = nullptr;
  const char* method_pointer = nullptr;
  pmcrash_error_t err = pmcrash_async_macho_string_get_length(class_name, &class_length);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("pmcrash_async_macho_string_get_length(className) error %d", err);
    return;
  }
  err = pmcrash_async_macho_string_get_pointer(class_name, &class_pointer);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("pmcrash_async_macho_string_get_pointer(className) error %d", err);
    return;
  }
  err = pmcrash_async_macho_string_get_length(method_name, &method_length);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("pmcrash_async_macho_string_get_length(methodName) error %d", err);
    return;
  }
  err = pmcrash_async_macho_string_get_pointer(method_name, &method_pointer);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("pmcrash_async_macho_string_get_pointer(methodName) error %d", err);
    return;
  }
  // "+[Class method]" or "-[Class method]", cut to 255 characters.
  constexpr size_t kMax = sizeof candidate->name - 1;
  size_t n = 0;
  auto put = [&](char c) {
    if (n < kMax) candidate->name[n++] = c;
  };
  // Each character goes through put, so a long class or method name is cut off silently instead of
  // overrunning name.
  put(is_class_method ? '+' : '-');
  put('[');
  for (pm_vm_size_t i = 0; i < class_length; ++i) put(class_pointer[i]);
  put(' ');
  for (pm_vm_size_t i = 0; i < method_length; ++i) put(method_pointer[i]);
  put(']');
  candidate->name[n] = 0;
  candidate->start = imp;
  candidate->found = true;
}

}  // namespace

// Runs the symbol-table lookup and then, for Mach-O images, the Objective-C lookup into one
// candidate. When both fail, the symbol-table error is returned; when one succeeds but no
// candidate was set, the result is PMCRASH_ERR_INTERNAL.
pmcrash_error_t BCpmcrash_async_find_symbol(BCpmcrash_nasync_macho_t* image, uint32_t strategy,
                                            BCpmcrash_async_objc_cache_t* objc_cache, pm_vm_address_t pc,
                                            pmcrash_async_macho_found_symbol_cb callback, void* ctx) {
  SymbolCandidate candidate;
  candidate.found = false;
  candidate.start = 0;
  candidate.name[0] = 0;
  pmcrash_error_t symbol_result = PMCRASH_ERR_NOTFOUND;
  pmcrash_error_t objc_result = PMCRASH_ERR_NOTFOUND;
  if (strategy & PMCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) {
    symbol_result = BCpmcrash_async_macho_find_symbol_by_pc(image, pc, macho_symbol_callback, &candidate);
  }
  if ((strategy & PMCRASH_ASYNC_SYMBOL_STRATEGY_OBJC) && image->kind == PMCRASH_IMAGE_MACHO) {
    objc_result = BCpmcrash_async_objc_find_method(image, objc_cache, pc, objc_symbol_callback, &candidate);
  }
  if (symbol_result != PMCRASH_ERR_NONE && objc_result != PMCRASH_ERR_NONE) {
    PMCR_LOG("Could not find symbol for PC %llx image %p", (unsigned long long)pc, static_cast<void*>(image));
    PMCR_LOG("pm_async_macho_find_symbol error %d, pm_async_objc_find_method error %d", symbol_result, objc_result);
    return symbol_result;
  }
  if (candidate.found) {
    callback(candidate.start, candidate.name, ctx);
    return PMCRASH_ERR_NONE;
  }
  PMCR_LOG("Unexpected error occured in symbol lookup callbacks for PC %llximage %p; returning error",
           (unsigned long long)pc, static_cast<void*>(image));
  return PMCRASH_ERR_INTERNAL;
}

// Nothing is mapped here. The string is read the first time its length or pointer is requested.
pmcrash_error_t pmcrash_async_macho_string_init(pmcrash_async_macho_string_t* string, BCpmcrash_nasync_macho_t* image,
                                                pm_vm_address_t address) {
  string->image = image;
  string->address = address;
  string->mapped = false;
  string->length = 0;
  return PMCRASH_ERR_NONE;
}

namespace {

// Maps one page at the string's address and scans it a byte at a time. When a byte falls outside
// the mapping, it remaps one page larger and tries that byte again. For example, a 5000-byte
// string first fails at byte 4096, remaps 8192 bytes and stops at length 5000. mapped makes later
// calls return at once.
pmcrash_error_t string_read(pmcrash_async_macho_string_t* string) {
  if (string->mapped) return PMCRASH_ERR_NONE;
  constexpr pm_vm_size_t kPage = 4096;
  pm_vm_size_t window = kPage;
  pmcrash_error_t err =
      BCpmcrash_async_mobject_init(&string->mobj, string->image->task, string->address, window, false);
  if (err != PMCRASH_ERR_NONE) return err;
  for (pm_vm_size_t i = 0;; ++i) {
    auto* byte = static_cast<const char*>(
        BCpmcrash_async_mobject_remap_address(&string->mobj, string->address, static_cast<pm_vm_off_t>(i), 1));
    if (byte == nullptr) {
      PMCR_LOG("Mapped a string larger than one page! Remapping ...");
      BCpmcrash_async_mobject_free(&string->mobj);
      window += kPage;
      err = BCpmcrash_async_mobject_init(&string->mobj, string->image->task, string->address, window, false);
      if (err != PMCRASH_ERR_NONE) return err;
      byte = static_cast<const char*>(
          BCpmcrash_async_mobject_remap_address(&string->mobj, string->address, static_cast<pm_vm_off_t>(i), 1));
      if (byte == nullptr) {
        PMCR_LOG("Failed to remap additional space ...");
        BCpmcrash_async_mobject_free(&string->mobj);
        return PMCRASH_ERR_INVAL;
      }
    }
    if (*byte == 0) {
      string->length = i;
      string->mapped = true;
      return PMCRASH_ERR_NONE;
    }
  }
}

}  // namespace

pmcrash_error_t pmcrash_async_macho_string_get_length(pmcrash_async_macho_string_t* string, pm_vm_size_t* length) {
  pmcrash_error_t err = string_read(string);
  if (err != PMCRASH_ERR_NONE) return err;
  *length = string->length;
  return PMCRASH_ERR_NONE;
}

pmcrash_error_t pmcrash_async_macho_string_get_pointer(pmcrash_async_macho_string_t* string, const char** pointer) {
  pmcrash_error_t err = string_read(string);
  if (err != PMCRASH_ERR_NONE) return err;
  // The mapping already covers the string, so this only turns its address into a local pointer for
  // length bytes.
  void* p = BCpmcrash_async_mobject_remap_address(&string->mobj, string->address, 0, string->length);
  if (p == nullptr) return PMCRASH_ERR_ACCESS;
  *pointer = static_cast<const char*>(p);
  return PMCRASH_ERR_NONE;
}

// Unmaps only if a read succeeded, and resets mapped so that a later request maps the string
// again.
void pmcrash_async_macho_string_free(pmcrash_async_macho_string_t* string) {
  if (string->mapped) BCpmcrash_async_mobject_free(&string->mobj);
  string->mapped = false;
}
