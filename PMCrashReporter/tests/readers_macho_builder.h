// Test support: small synthetic Mach-O images laid out as in memory (file offset == distance
// from the header), in either width and byte order, with the defects tests need.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// One symbol-table entry; `value` is written as 64 or 32 bits depending on `m64`.
struct ReadersSynthSymbol {
  std::string name;
  uint8_t type;  // n_type
  uint64_t value;
  uint16_t desc = 0;
};

// Describes the image to build. `swapped` byte-reverses every field written through the `put`
// helpers. `with_text` false leaves only `__LINKEDIT`. The dysymtab indices are written as given,
// unchecked. A negative `first_cmdsize_override` leaves the first command's real size.
struct ReadersSynthSpec {
  bool m64 = true;
  bool swapped = false;
  uint32_t magic_override = 0;
  bool with_text = true;
  bool text_at_header = false;  // __TEXT vmaddr := the address the image will be placed at
  uint64_t placed_at = 0;       // needed with text_at_header
  std::vector<ReadersSynthSymbol> symbols;
  bool with_dysymtab = false;
  uint32_t ilocalsym = 0, nlocalsym = 0, iextdefsym = 0, nextdefsym = 0;
  int64_t first_cmdsize_override = -1;
};

class ReadersMachOBuilder {
 public:
  // `__LINKEDIT` sits this far from the header both in the file and in memory, and the symbol
  // table starts there.
  static constexpr uint64_t kLinkeditOffset = 0x1000;

  // The zeroed 0x3000 bytes cover `__TEXT` (0x1000) plus `__LINKEDIT` (0x2000).
  explicit ReadersMachOBuilder(const ReadersSynthSpec& layout) : s_(layout), bytes_(0x3000, 0) {}

  std::vector<uint8_t> build() {
    const bool m64 = s_.m64;
    // Header, segment-command and symbol-entry sizes for the chosen width: 32/72/16 bytes for
    // 64-bit, 28/56/12 for 32-bit.
    size_t hdr = m64 ? 32 : 28;
    size_t seg_size = m64 ? 72 : 56;
    size_t nlist = m64 ? 16 : 12;
    uint64_t text_vm = s_.text_at_header ? s_.placed_at : 0;

    size_t pos = hdr;
    uint32_t ncmds = 0;
    // Kept so the override can rewrite the first command's size after all commands are laid out.
    size_t first_cmd = pos;
    if (s_.with_text) {
      segment(pos, "__TEXT", text_vm, 0x1000, 0, 0x1000);
      pos += seg_size;
      ++ncmds;
    }
    segment(pos, "__LINKEDIT", text_vm + kLinkeditOffset, 0x2000, kLinkeditOffset, 0x2000);
    pos += seg_size;
    ++ncmds;

    // Symbols, then strings, in __LINKEDIT.
    uint32_t symoff = static_cast<uint32_t>(kLinkeditOffset);
    // Strings follow the symbols directly. Example: one 64-bit symbol gives `symoff` 0x1000 and
    // `stroff` 0x1010.
    uint32_t stroff = symoff + static_cast<uint32_t>(s_.symbols.size() * nlist);
    // A leading NUL makes string index 0 the empty name. For `_f`, the table becomes "\0_f\0",
    // with `strx` 1 and size 4.
    std::string strings(1, '\0');
    for (size_t i = 0; i < s_.symbols.size(); ++i) {
      const auto& sym = s_.symbols[i];
      uint32_t strx = static_cast<uint32_t>(strings.size());
      strings += sym.name;
      strings += '\0';
      size_t at = symoff + i * nlist;
      put32(at, strx);
      bytes_[at + 4] = sym.type;
      // Every symbol is placed in section 1.
      bytes_[at + 5] = 1;
      put16(at + 6, sym.desc);
      if (m64)
        put64(at + 8, sym.value);
      else
        put32(at + 8, static_cast<uint32_t>(sym.value));
    }
    memcpy(&bytes_[stroff], strings.data(), strings.size());

    put32(pos, 0x2);  // LC_SYMTAB
    put32(pos + 4, 24);
    put32(pos + 8, symoff);
    put32(pos + 12, static_cast<uint32_t>(s_.symbols.size()));
    put32(pos + 16, stroff);
    put32(pos + 20, static_cast<uint32_t>(strings.size()));
    pos += 24;
    ++ncmds;
    if (s_.with_dysymtab) {
      // A dynamic symbol table command of 80 bytes; only the local and external-defined ranges are
      // set, the rest stay zero.
      put32(pos, 0xb);
      put32(pos + 4, 80);
      put32(pos + 8, s_.ilocalsym);
      put32(pos + 12, s_.nlocalsym);
      put32(pos + 16, s_.iextdefsym);
      put32(pos + 20, s_.nextdefsym);
      pos += 80;
      ++ncmds;
    }
    if (s_.first_cmdsize_override >= 0) put32(first_cmd + 4, static_cast<uint32_t>(s_.first_cmdsize_override));

    uint32_t magic = s_.magic_override ? s_.magic_override : (m64 ? 0xfeedfacf : 0xfeedface);
    // The magic is written so that it reads as the swapped constant on this host when swapped.
    put32(0, magic);
    put32(4, m64 ? 0x1000007 : 7);
    put32(8, 3);
    put32(12, 6);  // MH_DYLIB
    put32(16, ncmds);
    // `sizeofcmds` is everything written after the header.
    put32(20, static_cast<uint32_t>(pos - hdr));
    put32(24, 0);
    // Written after `put32`, so `swapped` does not reverse it; the tests get exactly these bytes.
    if (s_.magic_override) memcpy(&bytes_[0], &s_.magic_override, 4);  // taken as read on this host
    return bytes_;
  }

 private:
  // Writes one segment command with no sections; both max and initial protection are 5 (read and
  // execute, in the loader's bit reading).
  void segment(size_t at, const char* name, uint64_t vmaddr, uint64_t vmsize, uint64_t fileoff, uint64_t filesize) {
    put32(at, s_.m64 ? 0x19 : 0x1);
    put32(at + 4, static_cast<uint32_t>(s_.m64 ? 72 : 56));
    strncpy(reinterpret_cast<char*>(&bytes_[at + 8]), name, 16);
    if (s_.m64) {
      put64(at + 24, vmaddr);
      put64(at + 32, vmsize);
      put64(at + 40, fileoff);
      put64(at + 48, filesize);
      put32(at + 56, 5);
      put32(at + 60, 5);
      put32(at + 64, 0);
    } else {
      put32(at + 24, static_cast<uint32_t>(vmaddr));
      put32(at + 28, static_cast<uint32_t>(vmsize));
      put32(at + 32, static_cast<uint32_t>(fileoff));
      put32(at + 36, static_cast<uint32_t>(filesize));
      put32(at + 40, 5);
      put32(at + 44, 5);
      put32(at + 48, 0);
    }
  }
  // When swapped, each value is byte-reversed before copying; `memcpy` allows unaligned offsets.
  void put16(size_t at, uint16_t v) {
    if (s_.swapped) v = static_cast<uint16_t>((v << 8) | (v >> 8));
    memcpy(&bytes_[at], &v, 2);
  }
  void put32(size_t at, uint32_t v) {
    if (s_.swapped) v = __builtin_bswap32(v);
    memcpy(&bytes_[at], &v, 4);
  }
  void put64(size_t at, uint64_t v) {
    if (s_.swapped) v = __builtin_bswap64(v);
    memcpy(&bytes_[at], &v, 8);
  }

  // A private copy of the spec, so later changes to the caller's spec do not affect this builder.
  ReadersSynthSpec s_;
  std::vector<uint8_t> bytes_;
};
