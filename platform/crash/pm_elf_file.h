// The static symbol table (.symtab) of an ELF file on disk, read once when an image is
// registered (this allocates and does file I/O: never at crash time). The table is sorted by
// address, so crash-time lookups are a binary search over plain memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct pm_elf_file_symbol {
  uint64_t value;  // link-time address
  uint64_t size;
  uint32_t name;  // offset into strings
};

struct pm_elf_file_symbols {
  pm_elf_file_symbol* symbols;  // sorted by value; equal values keep the file's order
  uint32_t count;
  char* strings;
  size_t strings_size;
};

// Function symbols of the file's .symtab, or null when the file cannot be read, has no .symtab,
// or (when build_id is given) carries a different build-id than the image in memory.
pm_elf_file_symbols* pm_elf_file_symbols_load(const char* path, const uint8_t* build_id, size_t build_id_length);
void pm_elf_file_symbols_free(pm_elf_file_symbols* table);
