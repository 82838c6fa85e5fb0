// Test support: maps a Mach-O dylib's segments into this process the way the dynamic loader
// would (fresh place, rebase opcodes applied, __TEXT executable), so its code can run and the
// readers can parse it in place. Binds are left unresolved; the fixture code imports nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReadersLoadedMachO {
  uint8_t* base = nullptr;  // start of the mapping (the lowest segment)
  size_t size = 0;
  uint64_t slide = 0;   // load address minus link address
  uint64_t header = 0;  // address of the Mach-O header
  std::string path;

  // Address of a symbol by link-time value.
  uint64_t at(uint64_t link_address) const { return link_address + slide; }
};

// Absolute path of a committed fixture file.
std::string readers_fixture_path(const std::string& name);
std::vector<uint8_t> readers_read_file(const std::string& path);

// Returns false with a reason when the file cannot be mapped.
bool readers_load_macho(const std::string& path, ReadersLoadedMachO* out, std::string* error);
// The same, asking for a placement near `hint` (the system may choose elsewhere).
bool readers_load_macho_near(const std::string& path, uint64_t hint, ReadersLoadedMachO* out, std::string* error);
void readers_unload_macho(ReadersLoadedMachO* image);

// A page-aligned read-write copy of raw bytes (for synthetic images); unmapped by the caller with
// readers_unload_macho.
ReadersLoadedMachO readers_place_bytes(const std::vector<uint8_t>& bytes);
