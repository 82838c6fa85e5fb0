/*
 * Loads a 64-bit Mach-O file from disk the way a loader would. Each segment is copied into one
 * anonymous mapping at its offset from the lowest segment, the rebase opcodes shift every listed
 * pointer by the slide, and each segment then gets its own protections. `readers_place_bytes`
 * instead copies a byte buffer verbatim, with no slide or protections. Fixture paths resolve
 * against this source file's directory. Every mapping is described by a `ReadersLoadedMachO`,
 * which `readers_unload_macho` unmaps.
 */
#include "PMCrashReporter/tests/readers_macho_loader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>

// Uses the directory of `__FILE__`, so fixtures are found next to this source no matter the
// working directory.
std::string readers_fixture_path(const std::string& name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/fixtures/" + name;
}

// A missing or unreadable file yields an empty vector, which the loader then rejects as too short.
std::vector<uint8_t> readers_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// `memcpy` allows unaligned offsets. Values are read in host byte order.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t off) {
  T v;
  memcpy(&v, &b[off], sizeof v);
  return v;
}

// Little-endian base-128: 7 bits per byte, lowest first, continuing while the high bit is set.
// Stops at `end` and returns whatever was gathered, with no error. Example: bytes 0xE5 0x8E 0x26
// give 624485.
uint64_t uleb(const std::vector<uint8_t>& b, size_t* pos, size_t end) {
  uint64_t v = 0;
  int shift = 0;
  while (*pos < end) {
    uint8_t byte = b[(*pos)++];
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if (!(byte & 0x80)) break;
  }
  return v;
}

// Seventeen bytes so a full 16-byte segment name still ends in NUL.
struct Segment {
  char name[17];
  uint64_t vmaddr, vmsize, fileoff, filesize;
  uint32_t initprot;
};

}  // namespace

bool readers_load_macho(const std::string& path, ReadersLoadedMachO* out, std::string* error) {
  return readers_load_macho_near(path, 0, out, error);
}

// `hint` is only a hint: without `MAP_FIXED` the kernel may place the mapping elsewhere, and the
// slide follows the actual address.
bool readers_load_macho_near(const std::string& path, uint64_t hint, ReadersLoadedMachO* out, std::string* error) {
  std::vector<uint8_t> file = readers_read_file(path);
  // Only the 64-bit magic in host order is accepted; a byte-swapped or 32-bit file fails here.
  if (file.size() < 32 || get<uint32_t>(file, 0) != 0xfeedfacf) {
    *error = "not a 64-bit little-endian Mach-O file: " + path;
    return false;
  }
  uint32_t ncmds = get<uint32_t>(file, 16);
  std::vector<Segment> segments;
  uint32_t rebase_off = 0, rebase_size = 0;
  // Load commands start right after the 32-byte header, and each command's own size advances to
  // the next.
  size_t cmd = 32;
  for (uint32_t i = 0; i < ncmds; ++i) {
    uint32_t type = get<uint32_t>(file, cmd);
    uint32_t size = get<uint32_t>(file, cmd + 4);
    if (type == 0x19) {
      Segment s = {};
      memcpy(s.name, &file[cmd + 8], 16);
      s.vmaddr = get<uint64_t>(file, cmd + 24);
      s.vmsize = get<uint64_t>(file, cmd + 32);
      s.fileoff = get<uint64_t>(file, cmd + 40);
      s.filesize = get<uint64_t>(file, cmd + 48);
      s.initprot = get<uint32_t>(file, cmd + 60);
      segments.push_back(s);
    } else if (type == 0x80000022 || type == 0x22) {  // LC_DYLD_INFO(_ONLY)
      rebase_off = get<uint32_t>(file, cmd + 8);
      rebase_size = get<uint32_t>(file, cmd + 12);
    }
    cmd += size;
  }
  uint64_t low = UINT64_MAX, high = 0;
  for (const auto& s : segments) {
    if (s.initprot == 0 && s.filesize == 0) continue;  // a zero page reserves nothing here
    low = std::min(low, s.vmaddr);
    high = std::max(high, s.vmaddr + s.vmsize);
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The span is rounded up to whole pages. Example: segments covering 0x0–0x4100 with 4 KiB pages
  // map 0x5000 bytes.
  size_t span = ((high - low) + page - 1) & ~(page - 1);
  void* base = mmap(reinterpret_cast<void*>(hint), span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    *error = "mmap failed";
    return false;
  }
  auto* b = static_cast<uint8_t*>(base);
  // Example: `low` 0x100000000 placed at 0x7f0000000000 gives slide 0x7eff00000000, added to every
  // rebased pointer.
  uint64_t slide = reinterpret_cast<uint64_t>(b) - low;
  for (const auto& s : segments) {
    if (s.initprot == 0 && s.filesize == 0) continue;
    // Only file-backed bytes are copied; the rest of each segment stays zero from the anonymous
    // mapping.
    memcpy(b + (s.vmaddr - low), &file[s.fileoff], std::min<uint64_t>(s.filesize, s.vmsize));
  }

  // Rebase opcodes: every listed pointer moves by the slide.
  size_t pos = rebase_off, end = static_cast<size_t>(rebase_off) + rebase_size;
  int seg = 0;
  uint64_t offset = 0;
  // `seg` indexes every segment in file order, including any skipped zero page, matching the
  // segment numbers the rebase opcodes use. Each rebase advances `offset` by one 8-byte pointer.
  auto rebase = [&]() {
    auto* p = reinterpret_cast<uint64_t*>(b + (segments[seg].vmaddr - low) + offset);
    *p += slide;
    offset += 8;
  };
  // The high nibble is the opcode and the low nibble an immediate; 0x00 ends the stream. 0x20
  // selects segment `imm` at a ULEB offset; 0x30 and 0x40 advance the offset; 0x50–0x80 rebase
  // pointers. Example: byte 0x52 rebases two consecutive pointers.
  while (pos < end) {
    uint8_t byte = file[pos++];
    uint8_t op = byte & 0xf0, imm = byte & 0x0f;
    if (op == 0x00) break;
    switch (op) {
      case 0x10: break;
      case 0x20:
        seg = imm;
        offset = uleb(file, &pos, end);
        break;
      case 0x30: offset += uleb(file, &pos, end); break;
      case 0x40: offset += imm * 8ull; break;
      case 0x50:
        for (int i = 0; i < imm; ++i) rebase();
        break;
      case 0x60: {
        uint64_t n = uleb(file, &pos, end);
        for (uint64_t i = 0; i < n; ++i) rebase();
        break;
      }
      case 0x70: {
        rebase();
        offset += uleb(file, &pos, end);
        break;
      }
      case 0x80: {
        uint64_t n = uleb(file, &pos, end), skip = uleb(file, &pos, end);
        for (uint64_t i = 0; i < n; ++i) {
          rebase();
          offset += skip;
        }
        break;
      }
      default: break;
    }
  }

  // The segment whose file range starts at offset 0 holds the Mach-O header, so its slid address
  // is the image's header.
  uint64_t header = 0;
  for (const auto& s : segments) {
    if (s.initprot == 0 && s.filesize == 0) continue;
    if (s.fileoff == 0 && s.filesize > 0) header = s.vmaddr + slide;
    int prot = 0;
    if (s.initprot & 1) prot |= PROT_READ;
    if (s.initprot & 2) prot |= PROT_WRITE;
    if (s.initprot & 4) prot |= PROT_EXEC;
    // Protections are applied after rebasing, because rebasing writes into segments that may end
    // up read-only.
    size_t len = (s.vmsize + page - 1) & ~(page - 1);
    mprotect(b + (s.vmaddr - low), len, prot);
  }
  out->base = b;
  out->size = span;
  out->slide = slide;
  out->header = header;
  out->path = path;
  return true;
}

// Clearing `base` makes a second unload do nothing.
void readers_unload_macho(ReadersLoadedMachO* image) {
  if (image->base != nullptr) munmap(image->base, image->size);
  image->base = nullptr;
}

ReadersLoadedMachO readers_place_bytes(const std::vector<uint8_t>& bytes) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One page beyond the rounded size. Example: 0x3000 bytes with 4 KiB pages maps 0x4000. The
  // mapping stays read-write and the header is the mapping's start.
  size_t span = ((bytes.size() + page - 1) & ~(page - 1)) + page;
  void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ReadersLoadedMachO out;
  if (base == MAP_FAILED) return out;
  memcpy(base, bytes.data(), bytes.size());
  out.base = static_cast<uint8_t*>(base);
  out.size = span;
  out.header = reinterpret_cast<uint64_t>(base);
  return out;
}
