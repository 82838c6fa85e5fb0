/*
 * Reads the function symbols of an ELF file on disk into one malloc'd table.
 * pm_elf_file_symbols_load checks the magic and requires little-endian data, then runs the load
 * template for the file's 32- or 64-bit layout. That template reads every section header and, when
 * a build-id is given, rejects a file whose GNU build-id note differs. It then takes the first
 * usable SHT_SYMTAB, keeps its defined function symbols sorted by address, and copies them with
 * the linked string table into a table that pm_elf_file_symbols_free releases.
 */
#include "platform/crash/pm_elf_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class File {
 public:
  explicit File(const char* path) { fd_ = open(path, O_RDONLY | O_CLOEXEC); }
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Loops over short reads; an error or end of file (n == 0) returns false, so a truncated file
  // fails the load instead of yielding partial data.
  bool read_at(uint64_t offset, void* out, size_t size) const {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      ssize_t n = pread(fd_, p, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

template <typename Ehdr, typename Shdr, typename Nhdr, typename Sym>
pm_elf_file_symbols* load(const File& file, const uint8_t* build_id, size_t build_id_length) {
  Ehdr eh;
  if (!file.read_at(0, &eh, sizeof eh)) return nullptr;
  // A header whose section entry size differs from this layout's Shdr, or with no sections, is not
  // parsed.
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0) return nullptr;
  std::vector<Shdr> sections(eh.e_shnum);
  if (!file.read_at(eh.e_shoff, sections.data(), sizeof(Shdr) * sections.size())) return nullptr;

  if (build_id != nullptr && build_id_length > 0) {
    bool matched = false;
    bool seen = false;
    for (const Shdr& s : sections) {
      // Note sections over 1 MiB are skipped rather than read whole into memory.
      if (s.sh_type != SHT_NOTE || s.sh_size > (1u << 20)) continue;
      std::vector<uint8_t> notes(s.sh_size);
      if (!file.read_at(s.sh_offset, notes.data(), notes.size())) continue;
      size_t pos = 0;
      while (pos + sizeof(Nhdr) <= notes.size()) {
        Nhdr n;
        memcpy(&n, &notes[pos], sizeof n);
        size_t name_at = pos + sizeof n;
        // Name and descriptor are each padded to 4 bytes: for example n_namesz 4 stays 4 and
        // n_descsz 20 stays 20, so the next note starts 12 + 4 + 20 = 36 bytes later.
        size_t desc_at = name_at + ((n.n_namesz + 3) & ~3u);
        size_t next = desc_at + ((n.n_descsz + 3) & ~3u);
        if (next > notes.size()) break;
        if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && memcmp(&notes[name_at], "GNU", 4) == 0) {
          seen = true;
          matched = n.n_descsz == build_id_length && memcmp(&notes[desc_at], build_id, build_id_length) == 0;
        }
        pos = next;
      }
    }
    // A file with no build-id note at all is still accepted; when several notes are present, the
    // last one decides.
    if (seen && !matched) return nullptr;  // a different build of the file: its addresses would lie
  }

  for (const Shdr& s : sections) {
    if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Sym) || s.sh_link >= sections.size()) continue;
    const Shdr& strtab = sections[s.sh_link];
    // Integer division drops any trailing partial entry.
    size_t count = s.sh_size / sizeof(Sym);
    std::vector<Sym> syms(count);
    if (!file.read_at(s.sh_offset, syms.data(), count * sizeof(Sym))) return nullptr;
    std::vector<pm_elf_file_symbol> kept;
    for (const Sym& sym : syms) {
      unsigned type = sym.st_info & 0xf;
      // The low four bits of st_info are the symbol type; undefined symbols and those at address 0
      // are dropped.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
      if (sym.st_name >= strtab.sh_size) continue;
      kept.push_back({static_cast<uint64_t>(sym.st_value), static_cast<uint64_t>(sym.st_size), sym.st_name});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const pm_elf_file_symbol& a, const pm_elf_file_symbol& b) { return a.value < b.value; });
    auto* table = static_cast<pm_elf_file_symbols*>(calloc(1, sizeof(pm_elf_file_symbols)));
    if (table == nullptr) return nullptr;
    table->strings = static_cast<char*>(malloc(strtab.sh_size + 1));
    // One extra entry keeps the request non-zero when no function symbol was kept; count holds the
    // real number.
    table->symbols = static_cast<pm_elf_file_symbol*>(malloc(sizeof(pm_elf_file_symbol) * (kept.size() + 1)));
    if (table->strings == nullptr || table->symbols == nullptr ||
        !file.read_at(strtab.sh_offset, table->strings, strtab.sh_size)) {
      // The table came from calloc, so a member that was never allocated is still null when it is
      // freed.
      pm_elf_file_symbols_free(table);
      return nullptr;
    }
    table->strings[strtab.sh_size] = 0;  // every name ends inside the copy
    table->strings_size = strtab.sh_size + 1;
    std::copy(kept.begin(), kept.end(), table->symbols);
    table->count = static_cast<uint32_t>(kept.size());
    return table;
  }
  return nullptr;
}

}  // namespace

pm_elf_file_symbols* pm_elf_file_symbols_load(const char* path, const uint8_t* build_id, size_t build_id_length) {
  // A null or empty path loads nothing.
  if (path == nullptr || path[0] == 0) return nullptr;
  File file(path);
  if (!file.ok()) return nullptr;
  unsigned char ident[EI_NIDENT];
  if (!file.read_at(0, ident, sizeof ident) || memcmp(ident, ELFMAG, SELFMAG) != 0) return nullptr;
  if (ident[EI_DATA] != ELFDATA2LSB) return nullptr;  // this host reads little-endian files only
  if (ident[EI_CLASS] == ELFCLASS64)
    return load<Elf64_Ehdr, Elf64_Shdr, Elf64_Nhdr, Elf64_Sym>(file, build_id, build_id_length);
  if (ident[EI_CLASS] == ELFCLASS32)
    return load<Elf32_Ehdr, Elf32_Shdr, Elf32_Nhdr, Elf32_Sym>(file, build_id, build_id_length);
  return nullptr;
}

// Null is accepted and ignored.
void pm_elf_file_symbols_free(pm_elf_file_symbols* table) {
  if (table == nullptr) return;
  free(table->symbols);
  free(table->strings);
  free(table);
}
