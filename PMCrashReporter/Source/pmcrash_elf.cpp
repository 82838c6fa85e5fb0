// ELF images behind the image operations. Load time: the ELF header, program headers, build-id,
// .eh_frame (through PT_GNU_EH_FRAME), the dynamic symbol table's place and size, and the file's
// .symtab are found once. Crash time: sections and .dynsym are read through memory objects;
// the file's symbols are a sorted array searched in place.
#include "PMCrashReporter/Source/pmcrash_elf.h"

#include <atomic>

#include "platform/crash/pm_crash_phases.h"
#include "platform/crash/pm_crash_threads.h"
#include "platform/crash/pm_elf_file.h"

namespace {

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtDynamic = 2;
constexpr uint32_t kPtNote = 4;
constexpr uint32_t kPtGnuEhFrame = 0x6474e550;
constexpr uint32_t kPfX = 1;
constexpr int64_t kDtNull = 0;
constexpr int64_t kDtHash = 4;
constexpr int64_t kDtStrtab = 5;
constexpr int64_t kDtSymtab = 6;
constexpr int64_t kDtStrsz = 10;
constexpr int64_t kDtGnuHash = 0x6ffffef5;
constexpr uint32_t kNtGnuBuildId = 3;
constexpr uint16_t kShnUndef = 0;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kSttGnuIfunc = 10;

// Reads the image's memory through a small window: walking .eh_frame or a hash table reads a few
// bytes at a time, and one read of the task's memory for each would cost a system call apiece
// (tens of thousands for a large program, at every launch). A read the window cannot serve, or a
// window that cannot be filled (it would reach unmapped memory), goes to the task directly, so
// every read answers as a direct one would. No allocation: it serves at crash time too.
struct Reader {
  explicit Reader(BCpmcrash_nasync_macho_t* i) : image(i) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  BCpmcrash_nasync_macho_t* image;
  bool read(pm_vm_address_t address, void* out, size_t size) const {
    if (size <= sizeof window_ && (in_window(address, size) || fill(address, size))) {
      BCpmcrash_async_memcpy(out, window_ + (address - window_at_), size);
      return true;
    }
    return BCpmcrash_async_task_memcpy(image->task, address, 0, out, size) == PMCRASH_ERR_NONE;
  }
  bool u8(pm_vm_address_t a, uint8_t* v) const { return read(a, v, 1); }
  bool u16(pm_vm_address_t a, uint16_t* v) const {
    if (!read(a, v, 2)) return false;
    *v = image->byteorder->swap16(*v);
    return true;
  }
  bool u32(pm_vm_address_t a, uint32_t* v) const {
    if (!read(a, v, 4)) return false;
    *v = image->byteorder->swap32(*v);
    return true;
  }
  bool u64(pm_vm_address_t a, uint64_t* v) const {
    if (!read(a, v, 8)) return false;
    *v = image->byteorder->swap64(*v);
    return true;
  }
  bool word(pm_vm_address_t a, uint64_t* v) const {
    if (image->m64) return u64(a, v);
    uint32_t w;
    if (!u32(a, &w)) return false;
    *v = w;
    return true;
  }

 private:
  static constexpr size_t kPage = 4096;  // never more than the smallest page: see fill()
  bool in_window(pm_vm_address_t address, size_t size) const {
    return size <= window_size_ && address >= window_at_ && address - window_at_ <= window_size_ - size;
  }
  // The window from `address` on: as much as sizeof window_, else up to the end of its page
  // (mapped whenever a read within the page is), else nothing.
  bool fill(pm_vm_address_t address, size_t size) const {
    window_size_ = 0;
    const pm_vm_size_t to_page_end = kPage - (address % kPage);
    for (pm_vm_size_t length : {static_cast<pm_vm_size_t>(sizeof window_), to_page_end}) {
      if (length < size || length > sizeof window_ || address + length < address) continue;
      if (BCpmcrash_async_task_memcpy(image->task, address, 0, window_, length) == PMCRASH_ERR_NONE) {
        window_at_ = address;
        window_size_ = length;
        return true;
      }
    }
    return false;
  }
  mutable uint8_t window_[1024];
  mutable pm_vm_address_t window_at_ = 0;
  mutable size_t window_size_ = 0;
};

struct Phdr {
  uint32_t type, flags;
  uint64_t offset, vaddr, filesz, memsz;
};

Phdr read_phdr(const BCpmcrash_nasync_macho_t* image, const uint8_t* p) {
  auto u32 = [&](size_t o) {
    uint32_t v;
    BCpmcrash_async_memcpy(&v, p + o, 4);
    return image->byteorder->swap32(v);
  };
  auto u64 = [&](size_t o) {
    uint64_t v;
    BCpmcrash_async_memcpy(&v, p + o, 8);
    return image->byteorder->swap64(v);
  };
  Phdr h;
  if (image->m64) {
    h = {u32(0), u32(4), u64(8), u64(16), u64(32), u64(40)};
  } else {
    h = {u32(0), u32(24), u32(4), u32(8), u32(16), u32(20)};
  }
  return h;
}

template <typename Fn>
void for_each_phdr(BCpmcrash_nasync_macho_t* image, Fn fn) {
  const pmcrash_async_mobject_t* m = &image->load_commands;
  size_t entry = image->m64 ? 56 : 32;
  for (uint64_t off = 0; off + entry <= m->length; off += entry) {
    auto* p = static_cast<const uint8_t*>(
        BCpmcrash_async_mobject_remap_address(m, m->task_address, static_cast<pm_vm_off_t>(off), entry));
    if (p == nullptr) return;
    if (!fn(read_phdr(image, p))) return;
  }
}

// Decodes one pointer of .eh_frame_hdr (the encodings linkers write there).
bool read_encoded(const Reader& r, pm_vm_address_t at, uint8_t encoding, pm_vm_address_t hdr_base,
                  pm_vm_address_t* value, pm_vm_size_t* size) {
  uint64_t raw = 0;
  switch (encoding & 0x0f) {
    case 0x00: {  // absptr
      if (!r.word(at, &raw)) return false;
      *size = r.image->m64 ? 8 : 4;
      break;
    }
    case 0x03: {  // udata4
      uint32_t v;
      if (!r.u32(at, &v)) return false;
      raw = v;
      *size = 4;
      break;
    }
    case 0x0b: {  // sdata4
      uint32_t v;
      if (!r.u32(at, &v)) return false;
      raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
      *size = 4;
      break;
    }
    case 0x04:
    case 0x0c: {  // udata8, sdata8
      if (!r.u64(at, &raw)) return false;
      *size = 8;
      break;
    }
    default: return false;
  }
  switch (encoding & 0x70) {
    case 0x00: break;
    case 0x10: raw += at; break;        // pcrel
    case 0x30: raw += hdr_base; break;  // datarel: relative to .eh_frame_hdr
    default: return false;
  }
  *value = raw;
  return true;
}

// Length of .eh_frame: its records up to the zero terminator, bounded by its segment.
pm_vm_size_t eh_frame_length(const Reader& r, pm_vm_address_t start, pm_vm_address_t limit) {
  pm_vm_address_t a = start;
  while (a < limit && limit - a >= 4) {
    uint32_t length;
    if (!r.u32(a, &length)) break;
    if (length == 0) {
      a += 4;  // the terminator belongs to the section
      break;
    }
    uint64_t step;
    if (length == 0xffffffffu) {
      uint64_t ext;
      if (!r.u64(a + 4, &ext)) break;
      step = 12 + ext;
    } else {
      step = 4 + static_cast<uint64_t>(length);
    }
    if (step > limit - a) break;
    a += step;
  }
  return (a < limit ? a : limit) - start;
}

void read_build_id(const Reader& r, pm_vm_address_t start, uint64_t size) {
  BCpmcrash_nasync_macho_t* image = r.image;
  uint64_t pos = 0;
  while (pos + 12 <= size) {
    uint32_t namesz, descsz, type;
    if (!r.u32(start + pos, &namesz) || !r.u32(start + pos + 4, &descsz) || !r.u32(start + pos + 8, &type)) return;
    uint64_t name_at = pos + 12;
    uint64_t desc_at = name_at + ((static_cast<uint64_t>(namesz) + 3) & ~3ull);
    uint64_t next = desc_at + ((static_cast<uint64_t>(descsz) + 3) & ~3ull);
    if (next > size) return;
    char name[4];
    if (type == kNtGnuBuildId && namesz == 4 && r.read(start + name_at, name, 4) && name[0] == 'G' && name[1] == 'N' &&
        name[2] == 'U' && name[3] == 0 && descsz > 0 && descsz <= sizeof image->uuid) {
      if (r.read(start + desc_at, image->uuid, descsz)) image->uuid_length = descsz;
      return;
    }
    pos = next;
  }
}

// Dynamic-section pointers are relocated in place by the C library's loader for most objects,
// but not for read-only dynamic sections (the vDSO): an unrelocated value falls inside the
// image's link-time range.
pm_vm_address_t dyn_pointer(const BCpmcrash_nasync_macho_t* image, uint64_t value, uint64_t link_low,
                            uint64_t link_high) {
  pm_vm_address_t bias = image->elf.load_bias;
  if (bias != 0 && value >= link_low && value < link_high) return value + bias;
  return value;
}

uint64_t dynsym_count_from_gnu_hash(const Reader& r, pm_vm_address_t table) {
  uint32_t nbuckets, symoffset, bloom_size, shift;
  if (!r.u32(table, &nbuckets) || !r.u32(table + 4, &symoffset) || !r.u32(table + 8, &bloom_size) ||
      !r.u32(table + 12, &shift)) {
    return 0;
  }
  pm_vm_address_t buckets = table + 16 + static_cast<uint64_t>(bloom_size) * (r.image->m64 ? 8 : 4);
  pm_vm_address_t chains = buckets + static_cast<uint64_t>(nbuckets) * 4;
  uint32_t max_index = 0;
  for (uint32_t i = 0; i < nbuckets; ++i) {
    uint32_t b;
    if (!r.u32(buckets + i * 4ull, &b)) return 0;
    if (b > max_index) max_index = b;
  }
  if (max_index < symoffset) return symoffset;
  // A chain ends with its low bit set; a table that never says so is not believed past 16M entries.
  for (uint64_t idx = max_index; idx - max_index < (1u << 24); ++idx) {
    uint32_t h;
    if (!r.u32(chains + (idx - symoffset) * 4, &h)) return 0;
    if (h & 1) return idx + 1;
  }
  return 0;
}

}  // namespace

uint32_t pmcrash_elf_machine_cpu_type(uint16_t machine) {
  switch (machine) {
    case 62: return PM_CPU_TYPE_X86_64;  // EM_X86_64
    case 3: return PM_CPU_TYPE_X86;      // EM_386
    case 183: return PM_CPU_TYPE_ARM64;  // EM_AARCH64
    case 40: return PM_CPU_TYPE_ARM;     // EM_ARM
    default: return 0;
  }
}

pmcrash_error_t pmcrash_nasync_elf_init(BCpmcrash_nasync_macho_t* image) {
  uint8_t ident[16];
  Reader r(image);
  image->byteorder = BCpmcrash_async_byteorder_direct();
  if (!r.read(image->header_address, ident, sizeof ident)) return PMCRASH_ERR_INTERNAL;
  if (ident[4] != 1 && ident[4] != 2) {
    PMCR_LOG("Unknown ELF class %d in: %s", ident[4], image->name);
    return PMCRASH_ERR_INVAL;
  }
  image->m64 = ident[4] == 2;
  const bool host_little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  const bool image_little = ident[5] == 1;
  image->byteorder =
      host_little == image_little ? BCpmcrash_async_byteorder_direct() : BCpmcrash_async_byteorder_swapped();

  pm_vm_address_t h = image->header_address;
  uint16_t machine, phentsize, phnum;
  uint64_t phoff;
  if (!r.u16(h + 18, &machine)) return PMCRASH_ERR_INTERNAL;
  if (image->m64) {
    if (!r.u64(h + 32, &phoff) || !r.u16(h + 54, &phentsize) || !r.u16(h + 56, &phnum)) return PMCRASH_ERR_INTERNAL;
  } else {
    uint32_t off32;
    if (!r.u32(h + 28, &off32) || !r.u16(h + 42, &phentsize) || !r.u16(h + 44, &phnum)) return PMCRASH_ERR_INTERNAL;
    phoff = off32;
  }
  if (phentsize != (image->m64 ? 56 : 32) || phnum == 0) {
    PMCR_LOG("Unexpected ELF program headers (size %u, count %u) in: %s", phentsize, phnum, image->name);
    return PMCRASH_ERR_INVAL;
  }

  // The header copy carries the Mach CPU type, so the shared accessors answer for ELF too.
  BCpmcrash_async_memset(&image->header, 0, sizeof image->header);
  BCpmcrash_async_memcpy(&image->header.magic, ident, 4);
  uint32_t cpu = pmcrash_elf_machine_cpu_type(machine);
  image->header.cputype = image->byteorder->swap32(cpu);
  image->header.cpusubtype = image->byteorder->swap32(cpu == PM_CPU_TYPE_X86 || cpu == PM_CPU_TYPE_X86_64 ? 3 : 0);
  image->header_size = image->m64 ? 64 : 52;
  image->ncmds = 0;
  image->elf.machine = machine;

  pmcrash_error_t err = BCpmcrash_async_mobject_init(&image->load_commands, image->task, h + phoff,
                                                     static_cast<pm_vm_size_t>(phentsize) * phnum, true);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("Failed to map ELF program headers in image %s", image->name);
    return err;
  }

  // Load bias from the segment that maps the file's start (the ELF header).
  bool have_bias = false;
  uint64_t link_low = UINT64_MAX, link_high = 0, exec_high = 0;
  for_each_phdr(image, [&](const Phdr& p) {
    if (p.type != kPtLoad) return true;
    if (!have_bias && p.offset == 0) {
      image->elf.load_bias = h - p.vaddr;
      have_bias = true;
    }
    if (p.vaddr < link_low) link_low = p.vaddr;
    if (p.vaddr + p.memsz > link_high) link_high = p.vaddr + p.memsz;
    if ((p.flags & kPfX) && p.vaddr + p.memsz > exec_high) exec_high = p.vaddr + p.memsz;
    return true;
  });
  if (!have_bias) {
    PMCR_LOG("No loadable segment maps the ELF header of %s", image->name);
    BCpmcrash_async_mobject_free(&image->load_commands);
    return PMCRASH_ERR_INVAL;
  }
  pm_vm_address_t bias = image->elf.load_bias;
  image->text_vmaddr = h - bias;
  image->text_size = (exec_high != 0 ? exec_high : link_high) - image->text_vmaddr;
  image->vmaddr_slide = static_cast<pm_vm_off_t>(bias);

  uint64_t dynamic_vaddr = 0, dynamic_size = 0;
  for_each_phdr(image, [&](const Phdr& p) {
    if (p.type == kPtGnuEhFrame) {
      image->elf.eh_frame_hdr_address = bias + p.vaddr;
      image->elf.eh_frame_hdr_size = p.memsz;
    } else if (p.type == kPtNote && image->uuid_length == 0) {
      read_build_id(r, bias + p.vaddr, p.memsz);
    } else if (p.type == kPtDynamic) {
      dynamic_vaddr = p.vaddr;
      dynamic_size = p.memsz;
    }
    return true;
  });

  // .eh_frame through the header table's pointer, measured up to the end of its segment.
  if (image->elf.eh_frame_hdr_address != 0) {
    pm_vm_address_t hdr = image->elf.eh_frame_hdr_address;
    uint8_t version = 0, ptr_enc = 0;
    pm_vm_address_t eh_frame = 0;
    pm_vm_size_t size = 0;
    if (r.u8(hdr, &version) && version == 1 && r.u8(hdr + 1, &ptr_enc) &&
        read_encoded(r, hdr + 4, ptr_enc, hdr, &eh_frame, &size) && eh_frame != 0) {
      pm_vm_address_t limit = 0;
      for_each_phdr(image, [&](const Phdr& p) {
        if (p.type == kPtLoad && eh_frame >= bias + p.vaddr && eh_frame < bias + p.vaddr + p.memsz) {
          limit = bias + p.vaddr + p.filesz;
          return false;
        }
        return true;
      });
      if (limit > eh_frame) {
        image->elf.eh_frame_address = eh_frame;
        image->elf.eh_frame_size = eh_frame_length(r, eh_frame, limit);
      }
    }
  }

  // The dynamic symbol table: place, string table, and count from the hash tables.
  if (dynamic_vaddr != 0) {
    pm_vm_address_t dyn = bias + dynamic_vaddr;
    size_t entry = image->m64 ? 16 : 8;
    uint64_t symtab = 0, strtab = 0, strsz = 0, hash = 0, gnu_hash = 0;
    for (uint64_t off = 0; off + entry <= dynamic_size; off += entry) {
      uint64_t tag, value;
      if (!r.word(dyn + off, &tag) || !r.word(dyn + off + entry / 2, &value)) break;
      int64_t t = image->m64 ? static_cast<int64_t>(tag) : static_cast<int64_t>(static_cast<int32_t>(tag));
      if (t == kDtNull) break;
      if (t == kDtSymtab)
        symtab = value;
      else if (t == kDtStrtab)
        strtab = value;
      else if (t == kDtStrsz)
        strsz = value;
      else if (t == kDtHash)
        hash = value;
      else if (t == kDtGnuHash)
        gnu_hash = value;
    }
    if (symtab != 0 && strtab != 0) {
      image->elf.dynsym_address = dyn_pointer(image, symtab, link_low, link_high);
      image->elf.dynstr_address = dyn_pointer(image, strtab, link_low, link_high);
      image->elf.dynstr_size = strsz;
      uint64_t count = 0;
      if (hash != 0) {
        uint32_t nchain;
        if (r.u32(dyn_pointer(image, hash, link_low, link_high) + 4, &nchain)) count = nchain;
      } else if (gnu_hash != 0) {
        count = dynsym_count_from_gnu_hash(r, dyn_pointer(image, gnu_hash, link_low, link_high));
      }
      if (count == 0 && image->elf.dynstr_address > image->elf.dynsym_address) {
        count = (image->elf.dynstr_address - image->elf.dynsym_address) / (image->m64 ? 24 : 16);
      }
      image->elf.dynsym_count = count;
    }
  }

  // The file's static symbol table (load time only: file I/O and allocation).
  if (!image->crash_time)
    image->elf.file_symbols =
        pm_elf_file_symbols_load(image->name, image->uuid_length ? image->uuid : nullptr, image->uuid_length);
  return PMCRASH_ERR_NONE;
}

void pmcrash_nasync_elf_free(BCpmcrash_nasync_macho_t* image) {
  pm_elf_file_symbols_free(image->elf.file_symbols);
  image->elf.file_symbols = nullptr;
}

pmcrash_error_t pmcrash_async_elf_map_section(BCpmcrash_nasync_macho_t* image, const char* segment_name,
                                              const char* section_name, pmcrash_async_mobject_t* mobj) {
  if (BCpmcrash_async_strncmp(segment_name, "__TEXT", 16) != 0) return PMCRASH_ERR_NOTFOUND;
  if (BCpmcrash_async_strncmp(section_name, "__eh_frame", 16) == 0) {
    if (image->elf.eh_frame_address == 0 || image->elf.eh_frame_size == 0) return PMCRASH_ERR_NOTFOUND;
    return BCpmcrash_async_mobject_init(mobj, image->task, image->elf.eh_frame_address, image->elf.eh_frame_size, true);
  }
  if (BCpmcrash_async_strncmp(section_name, "__eh_frame_hdr", 16) == 0) {
    if (image->elf.eh_frame_hdr_address == 0 || image->elf.eh_frame_hdr_size == 0) return PMCRASH_ERR_NOTFOUND;
    return BCpmcrash_async_mobject_init(mobj, image->task, image->elf.eh_frame_hdr_address,
                                        image->elf.eh_frame_hdr_size, true);
  }
  return PMCRASH_ERR_NOTFOUND;  // ELF images have no compact unwind table
}

namespace {

struct DynsymEntry {
  uint32_t name;
  uint8_t info;
  uint16_t shndx;
  uint64_t value;
};

DynsymEntry read_dynsym(const BCpmcrash_nasync_macho_t* image, const uint8_t* p) {
  auto u16 = [&](size_t o) {
    uint16_t v;
    BCpmcrash_async_memcpy(&v, p + o, 2);
    return image->byteorder->swap16(v);
  };
  auto u32 = [&](size_t o) {
    uint32_t v;
    BCpmcrash_async_memcpy(&v, p + o, 4);
    return image->byteorder->swap32(v);
  };
  auto u64 = [&](size_t o) {
    uint64_t v;
    BCpmcrash_async_memcpy(&v, p + o, 8);
    return image->byteorder->swap64(v);
  };
  if (image->m64) return {u32(0), p[4], u16(6), u64(8)};
  return {u32(0), p[12], u16(14), u32(4)};
}

// An entry's value alone: a scan rules most entries out by it, before decoding the rest.
uint64_t dynsym_value(const BCpmcrash_nasync_macho_t* image, const uint8_t* p, bool direct) {
  if (image->m64) {
    uint64_t v;
    BCpmcrash_async_memcpy(&v, p + 8, 8);
    return direct ? v : image->byteorder->swap64(v);
  }
  uint32_t v;
  BCpmcrash_async_memcpy(&v, p + 4, 4);
  return direct ? v : image->byteorder->swap32(v);
}

bool dynsym_counts(const DynsymEntry& e) {
  uint8_t type = e.info & 0xf;
  return (type == kSttFunc || type == kSttGnuIfunc) && e.shndx != kShnUndef && e.value != 0;
}

// The dynamic symbol and string tables, mapped for one lookup.
struct DynTables {
  pmcrash_async_mobject_t syms;
  pmcrash_async_mobject_t strs;
  const uint8_t* sym_base = nullptr;
  const char* str_base = nullptr;
  uint64_t count = 0;
  bool mapped = false;

  pmcrash_error_t map(BCpmcrash_nasync_macho_t* image) {
    if (image->elf.dynsym_address == 0 || image->elf.dynsym_count == 0 || image->elf.dynstr_size == 0) {
      return PMCRASH_ERR_NOTFOUND;
    }
    size_t entry_size = image->m64 ? 24 : 16;
    pmcrash_error_t err = BCpmcrash_async_mobject_init(&syms, image->task, image->elf.dynsym_address,
                                                       image->elf.dynsym_count * entry_size, true);
    if (err != PMCRASH_ERR_NONE) return err;
    err = BCpmcrash_async_mobject_init(&strs, image->task, image->elf.dynstr_address, image->elf.dynstr_size, true);
    if (err != PMCRASH_ERR_NONE) {
      BCpmcrash_async_mobject_free(&syms);
      return err;
    }
    // Both windows were mapped whole: every entry and string byte lies inside them.
    sym_base = static_cast<const uint8_t*>(
        BCpmcrash_async_mobject_remap_address(&syms, syms.task_address, 0, image->elf.dynsym_count * entry_size));
    str_base =
        static_cast<const char*>(BCpmcrash_async_mobject_remap_address(&strs, strs.task_address, 0, strs.length));
    count = sym_base != nullptr && str_base != nullptr ? image->elf.dynsym_count : 0;
    mapped = true;
    return PMCRASH_ERR_NONE;
  }
  void unmap() {
    if (!mapped) return;
    BCpmcrash_async_mobject_free(&syms);
    BCpmcrash_async_mobject_free(&strs);
    mapped = false;
  }
  const uint8_t* entry(const BCpmcrash_nasync_macho_t* image, uint64_t index) const {
    return index < count ? sym_base + index * (image->m64 ? 24 : 16) : nullptr;
  }
  // The NUL-terminated name at a string-table offset, or null when it runs off the table.
  const char* name(uint32_t offset) const {
    if (str_base == nullptr || offset >= strs.length) return nullptr;
    for (uint64_t i = offset; i < strs.length; ++i) {
      if (str_base[i] == 0) return str_base + offset;
    }
    return nullptr;
  }
};

// The dynamic tables of the images a report's frames fall in, kept mapped while one thread holds
// them: a report looks up many addresses in the same few images, and copying an image's tables
// for every lookup was most of the writer's time. Fixed slots, so nothing is allocated.
struct HeldTables {
  const BCpmcrash_nasync_macho_t* image = nullptr;
  pm_vm_address_t header_address = 0;
  pm_vm_address_t dynsym_address = 0;
  DynTables tables;
};

struct HeldTablesCache {
  std::atomic<pid_t> holder{0};
  HeldTables slots[16];
  size_t next = 0;  // the slot a new image takes once all are in use
};

HeldTablesCache g_held_tables;

// The held tables of an image, mapped on first use; null when the calling thread holds none or
// the image has no dynamic tables to map.
const DynTables* held_tables(BCpmcrash_nasync_macho_t* image) {
  if (g_held_tables.holder.load(std::memory_order_acquire) != pm_crash_threads_self()) return nullptr;
  for (HeldTables& slot : g_held_tables.slots) {
    if (slot.image == image && slot.header_address == image->header_address &&
        slot.dynsym_address == image->elf.dynsym_address)
      return slot.tables.mapped ? &slot.tables : nullptr;
  }
  HeldTables& slot = g_held_tables.slots[g_held_tables.next];
  g_held_tables.next = (g_held_tables.next + 1) % (sizeof g_held_tables.slots / sizeof g_held_tables.slots[0]);
  slot.tables.unmap();
  slot.image = image;
  slot.header_address = image->header_address;
  slot.dynsym_address = image->elf.dynsym_address;
  slot.tables.map(image);
  pm_crash_phases_mark("symbols-mapped", (int64_t)image->elf.dynsym_count);
  return slot.tables.mapped ? &slot.tables : nullptr;
}

// Index of the first of the file symbols with the greatest value at or below `search`, or -1.
int64_t file_symbol_at_or_below(const pm_elf_file_symbols* table, uint64_t search) {
  if (table == nullptr || table->count == 0) return -1;
  uint64_t low = 0, high = table->count;  // first index whose value > search
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (table->symbols[mid].value <= search)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == 0) return -1;
  uint64_t i = low - 1;
  while (i > 0 && table->symbols[i - 1].value == table->symbols[i].value) --i;
  return static_cast<int64_t>(i);
}

const char* file_symbol_name(const pm_elf_file_symbols* table, uint32_t offset) {
  return offset < table->strings_size ? table->strings + offset : nullptr;  // the copy ends in a NUL
}

}  // namespace

pmcrash_error_t pmcrash_async_elf_find_symbol_by_pc(BCpmcrash_nasync_macho_t* image, pm_vm_address_t pc,
                                                    pmcrash_async_macho_found_symbol_cb callback, void* ctx) {
  pm_vm_address_t bias = image->elf.load_bias;
  pm_vm_address_t search = pc - bias;

  DynTables own;
  const DynTables* held = held_tables(image);
  const DynTables& tables = held != nullptr ? *held : own;
  bool dyn_found = false;
  DynsymEntry dyn_best = {};
  if (held != nullptr || own.map(image) == PMCRASH_ERR_NONE) {
    const bool direct = image->byteorder == BCpmcrash_async_byteorder_direct();
    for (uint64_t i = 0; i < image->elf.dynsym_count; ++i) {
      const uint8_t* p = tables.entry(image, i);
      if (p == nullptr) break;
      const uint64_t value = dynsym_value(image, p, direct);
      if (value > search || (dyn_found && value <= dyn_best.value)) continue;  // the first of equals wins
      DynsymEntry e = read_dynsym(image, p);
      if (!dynsym_counts(e)) continue;
      dyn_best = e;
      dyn_found = true;
    }
  }

  const pm_elf_file_symbols* file = image->elf.file_symbols;
  int64_t file_index = file_symbol_at_or_below(file, search);

  pmcrash_error_t err = PMCRASH_ERR_NOTFOUND;
  // The exported name wins a tie with the file's static table.
  if (file_index >= 0 && (!dyn_found || file->symbols[file_index].value > dyn_best.value)) {
    const char* name = file_symbol_name(file, file->symbols[file_index].name);
    if (name == nullptr) {
      PMCR_LOG("Failed to read symbol name");
      err = PMCRASH_ERR_INVAL;
    } else {
      callback(file->symbols[file_index].value + bias, name, ctx);
      err = PMCRASH_ERR_NONE;
    }
  } else if (dyn_found) {
    const char* name = tables.name(dyn_best.name);
    if (name == nullptr) {
      PMCR_LOG("Failed to read symbol name");
      err = PMCRASH_ERR_INVAL;
    } else {
      callback(dyn_best.value + bias, name, ctx);
      err = PMCRASH_ERR_NONE;
    }
  }
  own.unmap();
  return err;
}

bool pmcrash_async_elf_symbol_tables_hold() {
  pid_t free_holder = 0;
  return g_held_tables.holder.compare_exchange_strong(free_holder, pm_crash_threads_self(), std::memory_order_acq_rel);
}

void pmcrash_async_elf_symbol_tables_release() {
  if (g_held_tables.holder.load(std::memory_order_acquire) != pm_crash_threads_self()) return;
  for (HeldTables& slot : g_held_tables.slots) {
    slot.tables.unmap();
    slot = HeldTables{};
  }
  g_held_tables.next = 0;
  g_held_tables.holder.store(0, std::memory_order_release);
}

pmcrash_error_t pmcrash_async_elf_find_symbol_by_name(BCpmcrash_nasync_macho_t* image, const char* name,
                                                      pm_vm_address_t* address) {
  DynTables tables;
  if (tables.map(image) == PMCRASH_ERR_NONE) {
    for (uint64_t i = 0; i < image->elf.dynsym_count; ++i) {
      const uint8_t* p = tables.entry(image, i);
      if (p == nullptr) break;
      DynsymEntry e = read_dynsym(image, p);
      if (!dynsym_counts(e)) continue;
      const char* sym = tables.name(e.name);
      if (sym != nullptr && BCpmcrash_async_strcmp(sym, name) == 0) {
        *address = e.value + image->elf.load_bias;
        tables.unmap();
        return PMCRASH_ERR_NONE;
      }
    }
    tables.unmap();
  }
  if (const pm_elf_file_symbols* file = image->elf.file_symbols) {
    for (uint32_t i = 0; i < file->count; ++i) {
      const char* sym = file_symbol_name(file, file->symbols[i].name);
      if (sym != nullptr && BCpmcrash_async_strcmp(sym, name) == 0) {
        *address = file->symbols[i].value + image->elf.load_bias;
        return PMCRASH_ERR_NONE;
      }
    }
  }
  return PMCRASH_ERR_NOTFOUND;
}
