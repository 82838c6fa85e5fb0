// The Mach-O image reader against the linker's own images and the LLVM tools' dumps of them,
// plus synthetic images for byte order, width and malformed commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_macho.h"
#include "PMCrashReporter/tests/readers_macho_builder.h"
#include "PMCrashReporter/tests/readers_macho_loader.h"
#include "PMCrashReporter/tests/readers_stderr_capture.h"

namespace {

// One LC_SEGMENT or LC_SEGMENT_64 command as the dump prints it; parse_private_headers fills the
// fields and the first test compares each with the reader's mapped segment.
struct DumpSegment {
  std::string name;
  uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
};
// One section record from the dump. `segment` is the owning segment's name, which the test passes
// with `name` to the section lookup.
struct DumpSection {
  std::string segment, name;
  uint64_t addr = 0, size = 0;
};
// Everything the first test checks from one private-headers dump. `cputype` holds the dump's token
// such as "X86_64", which the test converts to a CPU constant.
struct Dump {
  std::vector<DumpSegment> segments;
  std::vector<DumpSection> sections;
  std::string uuid;
  std::string cputype;
};

// Reads `llvm-objdump --macho --private-headers` output.
Dump parse_private_headers(const std::string& path) {
  Dump dump;
  std::ifstream in(path);
  std::string line;
  // Segments and sections both carry a "segname" key, so the state records which record the
  // following key/value lines belong to.
  enum { kNone, kSegment, kSection } state = kNone;
  // Set on the "magic" column-heading line. The next line holds the header's values, and its
  // second word is the CPU type, e.g. "MH_MAGIC_64 X86_64 ALL ..." gives "X86_64".
  bool header_next = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (header_next) {
      dump.cputype = value;
      header_next = false;
    }
    if (key == "magic") header_next = true;
    if (key == "cmd") {
      // Any load command resets the state, so fields of non-segment commands are not written into
      // the previous segment.
      state = kNone;
      if (value == "LC_SEGMENT_64" || value == "LC_SEGMENT") {
        dump.segments.emplace_back();
        state = kSegment;
      }
    } else if (key == "Section") {
      dump.sections.emplace_back();
      state = kSection;
    } else if (key == "uuid") {
      dump.uuid = value;
    } else if (state == kSegment) {
      DumpSegment& s = dump.segments.back();
      if (key == "segname") s.name = value;
      // vmaddr and vmsize are read as hex. fileoff and filesize use base 0, which takes decimal
      // text or a 0x-prefixed value.
      if (key == "vmaddr") s.vmaddr = std::stoull(value, nullptr, 16);
      if (key == "vmsize") s.vmsize = std::stoull(value, nullptr, 16);
      if (key == "fileoff") s.fileoff = std::stoull(value, nullptr, 0);
      if (key == "filesize") s.filesize = std::stoull(value, nullptr, 0);
    } else if (state == kSection) {
      DumpSection& s = dump.sections.back();
      if (key == "sectname") s.name = value;
      if (key == "segname") s.segment = value;
      if (key == "addr") s.addr = std::stoull(value, nullptr, 16);
      if (key == "size") s.size = std::stoull(value, nullptr, 16);
    }
  }
  return dump;
}

// One defined symbol from `llvm-nm -n`: its link-time address, nm's one-letter type and the full
// name.
struct NmSymbol {
  uint64_t address;
  char type;
  std::string name;
};

// Defined symbols of `llvm-nm -n`, in address order.
std::vector<NmSymbol> parse_nm(const std::string& path) {
  std::vector<NmSymbol> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Undefined symbols have no address, so their lines begin with blanks where the hex column
    // would be.
    if (line.empty() || line[0] == ' ') continue;  // undefined
    // "<16 hex digits> <type> <name>"; Objective-C names contain blanks.
    out.push_back({std::stoull(line.substr(0, 16), nullptr, 16), line[17], line.substr(19)});
  }
  return out;
}

// Symbol names in symbol-table order (`llvm-objdump --syms`).
std::vector<std::string> parse_syms_order(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // "<address> <flags> <segment>,<section> <name>"
    size_t comma = line.find(',');
    // Header and blank lines have no comma or are too short to hold an address column, so they are
    // skipped.
    if (line.size() < 18 || comma == std::string::npos) continue;
    // The name starts after the first blank following the segment,section comma. Taking the rest
    // of the line keeps names that contain blanks.
    size_t name_at = line.find(' ', comma);
    if (name_at == std::string::npos) continue;
    out.push_back(line.substr(name_at + 1));
  }
  return out;
}

// Formats the 16 UUID bytes as uppercase hex grouped 8-4-4-4-12, so the text compares directly
// with the dump's uuid field. The 36 characters plus the terminator fit in `buf`.
std::string uuid_text(const uint8_t* b) {
  char buf[40];
  snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// Maps a committed fixture dylib into this process and opens the Mach-O reader on its in-memory
// header. Tests use ok() before touching image().
class LoadedFixture {
 public:
  explicit LoadedFixture(const std::string& name) {
    std::string error;
    // The reader receives the loaded header address, so everything it reports is already slid by
    // the load address.
    loaded_ = readers_load_macho(readers_fixture_path(name + ".dylib"), &loaded_image_, &error);
    EXPECT_TRUE(loaded_) << error;
    if (loaded_) {
      memset(&image_, 0, sizeof image_);
      init_ = BCpmcrash_nasync_macho_init(&image_, mach_task_self(), name.c_str(), loaded_image_.header);
    }
  }
  ~LoadedFixture() {
    // The reader is freed only after a successful init. The mapping is always released; an
    // unloaded, default-valued image is also passed through.
    if (loaded_ && init_ == PMCRASH_ERR_NONE) BCpmcrash_nasync_macho_free(&image_);
    readers_unload_macho(&loaded_image_);
  }
  bool ok() const { return loaded_ && init_ == PMCRASH_ERR_NONE; }
  BCpmcrash_nasync_macho_t* image() { return &image_; }
  const ReadersLoadedMachO& loaded() const { return loaded_image_; }

 private:
  bool loaded_ = false;
  pmcrash_error_t init_ = PMCRASH_ERR_UNKNOWN;
  ReadersLoadedMachO loaded_image_;
  BCpmcrash_nasync_macho_t image_;
};

// Filled by record_symbol. `calls` lets a test check that a lookup reported exactly once, and
// `name` is kept by value because the callback's string is not needed afterwards.
struct FoundSymbol {
  pm_vm_address_t address = 0;
  std::string name;
  int calls = 0;
};

// Callback for find_symbol_by_pc. Each call overwrites the previous result and bumps the count.
void record_symbol(pm_vm_address_t address, const char* name, void* ctx) {
  auto* found = static_cast<FoundSymbol*>(ctx);
  found->address = address;
  found->name = name;
  ++found->calls;
}

// Each fixture name has a .dylib plus .private-headers.txt, .nm.txt and .syms.txt dumps beside it;
// the tests below loop over all six.
const char* kImages[] = {"libkxunwind_x86_64", "libkxunwind_arm64", "libkxsymbols_x86_64",
                         "libkxobjc_x86_64",   "libkxobjc_arm64",   "libkxobjc_nocat_x86_64"};

}  // namespace

TEST(ReadersMachO, HeaderSegmentsSectionsAndUuidMatchTheLinkerDump) {
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    Dump dump = parse_private_headers(readers_fixture_path(std::string(name) + ".private-headers.txt"));
    ASSERT_FALSE(dump.segments.empty());
    LoadedFixture fixture(name);
    ASSERT_TRUE(fixture.ok());
    BCpmcrash_nasync_macho_t* image = fixture.image();
    const ReadersLoadedMachO& loaded = fixture.loaded();

    EXPECT_EQ(PMCRASH_IMAGE_MACHO, BCpmcrash_async_image_kind(image));
    EXPECT_TRUE(image->m64);
    // 32 is the size of the 64-bit Mach-O header; every fixture here is a 64-bit image in host
    // byte order.
    EXPECT_EQ(32u, BCpmcrash_async_macho_header_size(image));
    EXPECT_EQ(BCpmcrash_async_byteorder_direct(), BCpmcrash_async_macho_byteorder(image));
    uint32_t expected_cpu = dump.cputype == "X86_64" ? PM_CPU_TYPE_X86_64 : PM_CPU_TYPE_ARM64;
    EXPECT_EQ(expected_cpu, BCpmcrash_async_macho_cpu_type(image)) << dump.cputype;
    // The loader's slide (load address minus link address) must equal the slide the reader derived
    // on its own from the header.
    EXPECT_EQ(static_cast<pm_vm_off_t>(loaded.slide), image->vmaddr_slide);

    for (const DumpSegment& seg : dump.segments) {
      SCOPED_TRACE(seg.name);
      // The reader keeps __TEXT's link-time address and size unslid, so they compare directly with
      // the dump.
      if (seg.name == "__TEXT") {
        EXPECT_EQ(seg.vmaddr, image->text_vmaddr);
        EXPECT_EQ(seg.vmsize, image->text_size);
      }
      ASSERT_NE(nullptr, BCpmcrash_async_macho_find_segment_cmd(image, seg.name.c_str()));
      BCpmcrash_async_macho_mapped_segment_t mapped;
      ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_map_segment(image, seg.name.c_str(), &mapped));
      // The mapped segment's base is the slid address. Its length is the VM size, while fileoff
      // and filesize come from the command unchanged.
      EXPECT_EQ(seg.vmaddr + loaded.slide, BCpmcrash_async_mobject_base_address(&mapped.mobj));
      EXPECT_EQ(seg.vmsize, BCpmcrash_async_mobject_length(&mapped.mobj));
      EXPECT_EQ(seg.fileoff, mapped.fileoff);
      EXPECT_EQ(seg.filesize, mapped.filesize);
      BCpmcrash_async_macho_mapped_segment_free(&mapped);
    }
    for (const DumpSection& sect : dump.sections) {
      SCOPED_TRACE(sect.segment + "," + sect.name);
      pmcrash_async_mobject_t mobj;
      ASSERT_EQ(PMCRASH_ERR_NONE,
                BCpmcrash_async_macho_map_section(image, sect.segment.c_str(), sect.name.c_str(), &mobj));
      EXPECT_EQ(sect.addr + loaded.slide, BCpmcrash_async_mobject_base_address(&mobj));
      EXPECT_EQ(sect.size, BCpmcrash_async_mobject_length(&mobj));
      // The window holds the image's bytes.
      void* local = BCpmcrash_async_mobject_remap_address(&mobj, sect.addr + loaded.slide, 0, sect.size);
      ASSERT_NE(nullptr, local);
      // The fixture lives in this process, so the slid link address can be dereferenced directly
      // as the reference copy.
      EXPECT_EQ(0, memcmp(local, reinterpret_cast<void*>(sect.addr + loaded.slide), sect.size));
      BCpmcrash_async_mobject_free(&mobj);
    }
    pmcrash_async_mobject_t none;
    // A lookup is refused both for an unknown section in a known segment and for a known section
    // name in an unknown segment.
    EXPECT_EQ(PMCRASH_ERR_NOTFOUND, BCpmcrash_async_macho_map_section(image, "__TEXT", "__nothing", &none));
    EXPECT_EQ(PMCRASH_ERR_NOTFOUND, BCpmcrash_async_macho_map_section(image, "__NOSEG", "__text", &none));

    const uint8_t* uuid = nullptr;
    size_t uuid_length = 0;
    ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_image_uuid(image, &uuid, &uuid_length));
    EXPECT_EQ(16u, uuid_length);
    // Compares the reader's raw bytes through uuid_text with the dump's printed form.
    EXPECT_EQ(dump.uuid, uuid_text(uuid));

    // The contained range is [header, header + text_size): the last byte of __TEXT is inside and
    // the next byte is out, as is the byte before the header.
    EXPECT_TRUE(BCpmcrash_async_macho_contains_address(image, loaded.header));
    EXPECT_TRUE(BCpmcrash_async_macho_contains_address(image, loaded.header + image->text_size - 1));
    EXPECT_FALSE(BCpmcrash_async_macho_contains_address(image, loaded.header + image->text_size));
    EXPECT_FALSE(BCpmcrash_async_macho_contains_address(image, loaded.header - 1));
  }
}

TEST(ReadersMachO, SymbolsMatchTheNmDump) {
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    std::vector<NmSymbol> symbols = parse_nm(readers_fixture_path(std::string(name) + ".nm.txt"));
    std::vector<std::string> order = parse_syms_order(readers_fixture_path(std::string(name) + ".syms.txt"));
    LoadedFixture fixture(name);
    ASSERT_TRUE(fixture.ok());
    uint64_t slide = fixture.loaded().slide;
    for (size_t i = 0; i < symbols.size(); ++i) {
      const NmSymbol& sym = symbols[i];
      SCOPED_TRACE(sym.name);
      // Of several names at one address the first in table order is reported.
      std::string expected = sym.name;
      size_t best_rank = SIZE_MAX;
      for (const NmSymbol& other : symbols) {
        if (other.address != sym.address) continue;
        for (size_t r = 0; r < order.size(); ++r) {
          if (order[r] == other.name && r < best_rank) {
            best_rank = r;
            expected = other.name;
          }
        }
      }
      FoundSymbol found;
      ASSERT_EQ(PMCRASH_ERR_NONE,
                BCpmcrash_async_macho_find_symbol_by_pc(fixture.image(), sym.address + slide, record_symbol, &found));
      EXPECT_EQ(1, found.calls);
      EXPECT_EQ(sym.address + slide, found.address);
      EXPECT_EQ(expected, found.name);
      // When the previous symbol lies strictly lower, the PC one byte below this symbol must
      // resolve to that previous symbol's start. Equal addresses are skipped because there is no
      // gap between them.
      if (i > 0 && symbols[i - 1].address < sym.address) {
        FoundSymbol below;
        ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_pc(fixture.image(), sym.address + slide - 1,
                                                                            record_symbol, &below));
        EXPECT_EQ(symbols[i - 1].address + slide, below.address);
      }
      pm_vm_address_t by_name = 0;
      // Lookup by name uses nm's name for every symbol, including the duplicates at one address,
      // and must give the same slid address.
      ASSERT_EQ(PMCRASH_ERR_NONE,
                BCpmcrash_async_macho_find_symbol_by_name(fixture.image(), sym.name.c_str(), &by_name));
      EXPECT_EQ(sym.address + slide, by_name);
    }
    // One byte below the lowest symbol nothing precedes the PC, so the lookup is expected to fail.
    // The streamed text shows what was reported if it did not; symbols at link address 0 skip the
    // check.
    if (!symbols.empty() && symbols.front().address > 0) {
      FoundSymbol found;
      EXPECT_EQ(PMCRASH_ERR_NOTFOUND, BCpmcrash_async_macho_find_symbol_by_pc(
                                          fixture.image(), symbols.front().address + slide - 1, record_symbol, &found))
          << found.name << " at " << std::hex << found.address - slide;
    }
    pm_vm_address_t none = 0;
    EXPECT_EQ(PMCRASH_ERR_NOTFOUND,
              BCpmcrash_async_macho_find_symbol_by_name(fixture.image(), "_no_such_symbol", &none));
  }
}

namespace {
// Signatures for calling into the fixture: the entry point receives a callback and a context and
// calls the callback with that context.
typedef long (*uf_callback)(void* context);
typedef long (*uf_entry)(uf_callback cb, void* context);

// Carries the reader into the callback and receives the symbol found for the callback's return
// address.
struct CallbackProbe {
  BCpmcrash_nasync_macho_t* image;
  FoundSymbol caller;
};

// noinline keeps a real call here, so the return address points into the fixture function that
// made the call rather than into test code.
__attribute__((noinline)) long probe_callback(void* context) {
  auto* probe = static_cast<CallbackProbe*>(context);
  // The return address lies inside the calling function's body, so the PC lookup names the caller.
  // __builtin_extract_return_addr strips any bits the platform adds to return addresses.
  auto ret = reinterpret_cast<pm_vm_address_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
  BCpmcrash_async_macho_find_symbol_by_pc(probe->image, ret, record_symbol, &probe->caller);
  return 10;
}
}  // namespace

TEST(ReadersMachO, MappedImageCodeRunsAndItsCallerIsNamed) {
  LoadedFixture fixture("libkxunwind_x86_64");
  ASSERT_TRUE(fixture.ok());
  pm_vm_address_t entry = 0;
  // The entry is resolved through the reader's own symbol lookup, so this also checks that the
  // slid address is executable code in the mapping.
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_name(fixture.image(), "_uf_fp_chain", &entry));
  CallbackProbe probe{fixture.image(), {}};
  long result = reinterpret_cast<uf_entry>(entry)(probe_callback, &probe);
  // The callback alone returns 10; the test only requires that the fixture's result is larger.
  EXPECT_GT(result, 10);
  EXPECT_EQ("_uf_fp_inner", probe.caller.name);
}

// Synthetic images.

namespace {

// A synthetic image written into a page-aligned read-write placement, with the reader opened on
// it. Destruction frees the reader only after a successful init.
struct PlacedSynth {
  ReadersLoadedMachO placed;
  BCpmcrash_nasync_macho_t image;
  pmcrash_error_t init = PMCRASH_ERR_UNKNOWN;

  explicit PlacedSynth(ReadersSynthSpec layout) {
    // Place once to learn the address, then build with it (for text_at_header).
    placed = readers_place_bytes(std::vector<uint8_t>(0x3000));
    layout.placed_at = placed.header;
    std::vector<uint8_t> bytes = ReadersMachOBuilder(layout).build();
    memcpy(placed.base, bytes.data(), bytes.size());
    memset(&image, 0, sizeof image);
    // Init reads the header at the placement's address, which is where the built bytes were just
    // copied.
    init = BCpmcrash_nasync_macho_init(&image, mach_task_self(), "synthetic", placed.header);
  }
  ~PlacedSynth() {
    if (init == PMCRASH_ERR_NONE) BCpmcrash_nasync_macho_free(&image);
    readers_unload_macho(&placed);
  }
};

// nlist type bytes per Mach-O: 0x0e is a local section symbol, 0x0f the same with the external
// bit, 0x24 a stab, and 0x01 an undefined external. The third field is the symbol's offset from
// the placed header. The table holds six entries.
ReadersSynthSpec spec_with_symbols() {
  ReadersSynthSpec layout;
  layout.symbols = {{"_local_one", 0x0e, 0x100}, {"_global_a", 0x0f, 0x200}, {"_global_b", 0x0f, 0x200},
                    {"_stab", 0x24, 0x250},      {"_undef", 0x01, 0},        {"_local_two", 0x0e, 0x300}};
  return layout;
}

}  // namespace

TEST(ReadersMachO, SwappedAndThirtyTwoBitImagesReadThroughTheirByteOrder) {
  struct Case {
    bool m64, swapped;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "m64=" << c.m64 << " swapped=" << c.swapped);
    ReadersSynthSpec layout = spec_with_symbols();
    layout.m64 = c.m64;
    layout.swapped = c.swapped;
    // 0x0008 in the description field marks an ARM Thumb definition, which the reader reports with
    // bit 0 set.
    layout.symbols.push_back({"_thumb", 0x0f, 0x400, 0x0008});
    PlacedSynth synth(layout);
    ASSERT_EQ(PMCRASH_ERR_NONE, synth.init);
    EXPECT_EQ(c.m64, synth.image.m64);
    EXPECT_EQ(c.swapped ? BCpmcrash_async_byteorder_swapped() : BCpmcrash_async_byteorder_direct(),
              synth.image.byteorder);
    EXPECT_EQ(c.m64 ? PM_CPU_TYPE_X86_64 : PM_CPU_TYPE_X86, BCpmcrash_async_macho_cpu_type(&synth.image));
    EXPECT_EQ(3u, BCpmcrash_async_macho_cpu_subtype(&synth.image));
    uint64_t base = synth.placed.header;
    FoundSymbol found;
    // PC 0x260 follows _local_one 0x100, _global_a and _global_b at 0x200, and _stab at 0x250. The
    // stab is skipped and the tie at 0x200 goes to the earlier entry.
    ASSERT_EQ(PMCRASH_ERR_NONE,
              BCpmcrash_async_macho_find_symbol_by_pc(&synth.image, base + 0x260, record_symbol, &found));
    EXPECT_EQ("_global_a", found.name) << "ties keep the first; stabs never count";
    EXPECT_EQ(base + 0x200, found.address);
    ASSERT_EQ(PMCRASH_ERR_NONE,
              BCpmcrash_async_macho_find_symbol_by_pc(&synth.image, base + 0x410, record_symbol, &found));
    EXPECT_EQ("_thumb", found.name);
    EXPECT_EQ(base + 0x401, found.address) << "Thumb definitions have bit 0 set";
    // 0xff lies below the lowest defined symbol at 0x100, so no symbol precedes the PC.
    EXPECT_EQ(PMCRASH_ERR_NOTFOUND,
              BCpmcrash_async_macho_find_symbol_by_pc(&synth.image, base + 0xff, record_symbol, &found));
  }
}

TEST(ReadersMachO, TextAtHeaderAddressHasNoSlide) {
  ReadersSynthSpec layout = spec_with_symbols();
  layout.text_at_header = true;
  // With text_at_header the builder uses the placement address as __TEXT's link address, so link
  // and load addresses coincide.
  PlacedSynth synth(layout);
  ASSERT_EQ(PMCRASH_ERR_NONE, synth.init);
  EXPECT_EQ(0, synth.image.vmaddr_slide);
}

TEST(ReadersMachO, RejectedHeadersAndCommandsAreLogged) {
  struct Case {
    const char* what;
    uint32_t magic;
    bool with_text;
    int64_t cmdsize;
    pmcrash_error_t expected;
    const char* message;
  } cases[] = {
      {"universal", 0xcafebabe, true, -1, PMCRASH_ERR_INVAL,
       "BCpmcrash_nasync_macho_init called with an unsupported universal Mach-O archive in: synthetic"},
      {"universal swapped", 0xbebafeca, true, -1, PMCRASH_ERR_INVAL, "unsupported universal Mach-O archive"},
      {"unknown", 0x12345678, true, -1, PMCRASH_ERR_INVAL, "Unknown Mach-O magic: 0x12345678 in: synthetic"},
      {"no text", 0, false, -1, PMCRASH_ERR_INVAL, "Could not find __TEXT segment!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadersSynthSpec layout = spec_with_symbols();
    layout.magic_override = c.magic;
    layout.with_text = c.with_text;
    layout.first_cmdsize_override = c.cmdsize;
    ReadersStderrCapture capture;
    // The task send-right count is sampled before init so that leaks from a failed init show up as
    // a difference.
    int32_t refs_before = pm_task_send_refs(mach_task_self());
    PlacedSynth synth(layout);
    EXPECT_EQ(c.expected, synth.init);
    EXPECT_EQ(refs_before, pm_task_send_refs(mach_task_self())) << "a failed init keeps no reference";
    std::string out = capture.text();
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
  }
}

TEST(ReadersMachO, ZeroLengthCommandEndsTheIteration) {
  ReadersSynthSpec layout = spec_with_symbols();
  // The first command's size is overridden. Init still finds __TEXT, but iteration stops there and
  // LC_SYMTAB after it is never reached.
  layout.first_cmdsize_override = 4;
  PlacedSynth synth(layout);
  ASSERT_EQ(PMCRASH_ERR_NONE, synth.init) << "__TEXT is the first command and is still read";
  ReadersStderrCapture capture;
  EXPECT_EQ(nullptr, BCpmcrash_async_macho_find_command(&synth.image, PM_LC_SYMTAB));
  EXPECT_NE(std::string::npos, capture.text().find("Found invalid 0-length cmdsize in LC_CMD"));
}

TEST(ReadersMachO, DynamicSymbolRangesThatWrapAreRejected) {
  // iextdefsym + nextdefsym wraps to 1 in 32 bits: the range must be refused, not scanned.
  ReadersSynthSpec layout = spec_with_symbols();
  layout.with_dysymtab = true;
  // 0xFFFFFFF0 + 0x11 = 0x1_00000001, which is 1 in 32 bits; the logged nsym=6 is the six entries
  // of spec_with_symbols.
  layout.iextdefsym = 0xFFFFFFF0u;
  layout.nextdefsym = 0x11;
  layout.ilocalsym = 0;
  layout.nlocalsym = 1;
  PlacedSynth synth(layout);
  ASSERT_EQ(PMCRASH_ERR_NONE, synth.init);
  ReadersStderrCapture capture;
  FoundSymbol found;
  EXPECT_EQ(PMCRASH_ERR_INVAL,
            BCpmcrash_async_macho_find_symbol_by_pc(&synth.image, synth.placed.header + 0x300, record_symbol, &found));
  // The failed lookup must not invoke the callback at all.
  EXPECT_EQ(0, found.calls);
  EXPECT_NE(std::string::npos, capture.text().find("out of range nsym=6"));

  // A sound table scans globals first, then locals.
  ReadersSynthSpec good = spec_with_symbols();
  good.with_dysymtab = true;
  // Local range [0,1) holds _local_one and external range [1,3) holds _global_a and _global_b.
  // _local_two at index 5 is in neither range, so PC 0x350 resolves to _global_a at 0x200.
  good.ilocalsym = 0;
  good.nlocalsym = 1;
  good.iextdefsym = 1;
  good.nextdefsym = 2;
  PlacedSynth ok(good);
  ASSERT_EQ(PMCRASH_ERR_NONE, ok.init);
  EXPECT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_macho_find_symbol_by_pc(&ok.image, ok.placed.header + 0x350, record_symbol, &found));
  EXPECT_EQ("_global_a", found.name) << "_local_two lies outside both ranges";
}

TEST(ReadersMachO, StringReaderRemapsAcrossPagesAndStopsAtUnreadableOnes) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Three pages of 'a' with the third made unreadable, so strings can run across page 0 into page
  // 1 and then hit an unreadable page.
  auto* p = static_cast<char*>(mmap(nullptr, page * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, p);
  memset(p, 'a', page * 3);
  p[10 + 5000] = 0;  // a string of 5000 bytes: longer than the first 4096-byte window
  ASSERT_EQ(0, mprotect(p + 2 * page, page, PROT_NONE));
  // The zeroed image carries only the task. The string reader is given absolute addresses in this
  // process.
  BCpmcrash_nasync_macho_t image = {};
  image.task = mach_task_self();

  {
    ReadersStderrCapture capture;
    pmcrash_async_macho_string_t s;
    pmcrash_async_macho_string_init(&s, &image, reinterpret_cast<pm_vm_address_t>(p + 10));
    pm_vm_size_t length = 0;
    ASSERT_EQ(PMCRASH_ERR_NONE, pmcrash_async_macho_string_get_length(&s, &length));
    EXPECT_EQ(5000u, length);
    const char* text = nullptr;
    ASSERT_EQ(PMCRASH_ERR_NONE, pmcrash_async_macho_string_get_pointer(&s, &text));
    EXPECT_EQ(std::string(5000, 'a'), std::string(text, length));
    pmcrash_async_macho_string_free(&s);
    EXPECT_NE(std::string::npos, capture.text().find("Mapped a string larger than one page! Remapping ..."));
  }
  {
    // A string that never ends before an unreadable page.
    ReadersStderrCapture capture;
    pmcrash_async_macho_string_t s;
    // From page + 1000 to the end of page 1 every byte is 'a', and the next page is PROT_NONE, so
    // no terminator can be reached.
    pmcrash_async_macho_string_init(&s, &image, reinterpret_cast<pm_vm_address_t>(p + page + 1000));
    pm_vm_size_t length = 0;
    EXPECT_EQ(PMCRASH_ERR_INVAL, pmcrash_async_macho_string_get_length(&s, &length));
    pmcrash_async_macho_string_free(&s);
    EXPECT_NE(std::string::npos, capture.text().find("Failed to remap additional space ..."));
  }
  // The unmap covers all three pages, including the PROT_NONE one.
  munmap(p, page * 3);
}
