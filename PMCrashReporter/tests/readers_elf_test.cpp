// The ELF side of the image reader, on the images of this very process, against binutils'
// readelf and nm run on the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_image_list.h"
#include "PMCrashReporter/tests/pmcrash_alloc_counter.h"
#include "platform/crash/pm_dyld.h"
#include "platform/testing/outside_tool.h"

// Two lookup targets, one with external C linkage and one static. The test below calls both so
// that neither is dropped.
extern "C" __attribute__((noinline, used)) int readers_elf_known_function(int x) { return x * 3 + 1; }
static __attribute__((noinline, used)) int readers_elf_static_function(int x) { return x * 5 + 2; }

namespace {

// Returns the command's standard output, or an empty string if popen fails. A nonzero exit status
// is not checked.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The tracker callbacks keep the list in step with image loads and unloads. ctx is the fixture's
// list.
void add_image(const pm_dyld_image* image, void* ctx) {
  BCpmcrash_nasync_image_list_append(static_cast<BCpmcrash_nasync_image_list_t*>(ctx), image->header_address,
                                     image->path);
}
void remove_image(const pm_dyld_image* image, void* ctx) {
  BCpmcrash_nasync_image_list_remove(static_cast<BCpmcrash_nasync_image_list_t*>(ctx), image->header_address);
}

// The process's images, tracked into an image list for the test's lifetime.
class ProcessImages : public ::testing::Test {
 protected:
  // The list is initialized before the tracker exists, because the tracker's callbacks append into
  // it.
  void SetUp() override {
    BCpmcrash_nasync_image_list_init(&list_, mach_task_self());
    tracker_ = pm_dyld_tracker_create(add_image, remove_image, &list_);
  }
  void TearDown() override {
    // The tracker is destroyed first, so no callback can reach the list after it is freed.
    pm_dyld_tracker_destroy(tracker_);
    BCpmcrash_nasync_image_list_free(&list_);
  }
  BCpmcrash_nasync_macho_t* image_for(const void* address) {
    // Each lookup on the list is bracketed by set_reading(true) and set_reading(false).
    BCpmcrash_nasync_image_list_set_reading(&list_, true);
    BCpmcrash_nasync_macho_t* image =
        BCpmcrash_nasync_image_list_image_containing_address(&list_, reinterpret_cast<pm_vm_address_t>(address));
    BCpmcrash_nasync_image_list_set_reading(&list_, false);
    return image;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    BCpmcrash_nasync_image_list_set_reading(&list_, true);
    // Iteration starts from nullptr and ends when next returns nullptr.
    for (auto* image = BCpmcrash_nasync_image_list_next(&list_, nullptr); image != nullptr;
         image = BCpmcrash_nasync_image_list_next(&list_, image)) {
      out.push_back(image->name);
    }
    BCpmcrash_nasync_image_list_set_reading(&list_, false);
    return out;
  }

  BCpmcrash_nasync_image_list_t list_;
  pm_dyld_tracker* tracker_ = nullptr;
};

// Holds the address and name of the last symbol passed to record().
struct Found {
  pm_vm_address_t address = 0;
  std::string name;
};
void record(pm_vm_address_t address, const char* name, void* ctx) {
  auto* f = static_cast<Found*>(ctx);
  f->address = address;
  f->name = name;
}

// Renders bytes as lowercase hex, two digits each, in the same form readelf prints the build ID.
std::string hex_bytes(const uint8_t* b, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x", b[i]);
    out += buf;
  }
  return out;
}

}  // namespace

TEST_F(ProcessImages, EveryLoadedImageIsListedInLoaderOrder) {
  std::vector<std::string> loader;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name ? info->dlpi_name : "");
        return 0;
      },
      &loader);
  std::vector<std::string> listed = names();
  ASSERT_EQ(loader.size(), listed.size());
  // Index 0 is skipped because the loader names the program differently. It is checked by path
  // below.
  for (size_t i = 1; i < loader.size(); ++i) EXPECT_EQ(loader[i], listed[i]);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::string(exe), listed[0]) << "the program is named by its path";
}

TEST_F(ProcessImages, LibcMatchesReadelfAndNm) {
  // Skips the test when the outside tools are unavailable.
  KX_REQUIRE_OUTSIDE_TOOL("readelf");
  KX_REQUIRE_OUTSIDE_TOOL("nm");
  // A function only the C library defines (sanitizer runtimes intercept the common ones).
  void* libc_function = dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
  ASSERT_NE(nullptr, libc_function);
  BCpmcrash_nasync_macho_t* libc = image_for(libc_function);
  ASSERT_NE(nullptr, libc);
  std::string path = libc->name;
  ASSERT_NE(std::string::npos, path.find("libc.so")) << path;
  EXPECT_EQ(PMCRASH_IMAGE_ELF, BCpmcrash_async_image_kind(libc));
  EXPECT_TRUE(libc->m64);
  EXPECT_EQ(PM_CPU_TYPE_X86_64, BCpmcrash_async_macho_cpu_type(libc));
  // readelf and nm print file addresses, so adding the load bias turns them into this process's
  // addresses.
  uint64_t bias = libc->elf.load_bias;

  // Build-id.
  std::string notes = run("readelf -nW " + path);
  size_t at = notes.find("Build ID: ");
  ASSERT_NE(std::string::npos, at);
  // Skips the 10 characters of "Build ID: " and takes the rest of that line.
  std::string build_id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
  const uint8_t* uuid = nullptr;
  size_t uuid_length = 0;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_image_uuid(libc, &uuid, &uuid_length));
  EXPECT_EQ(build_id, hex_bytes(uuid, uuid_length));

  // Segments: the text range ends with the last executable segment; the unwind table header.
  std::istringstream segments(run("readelf -lW " + path));
  std::string line;
  uint64_t exec_end = 0, hdr_vaddr = 0, hdr_size = 0;
  while (std::getline(segments, line)) {
    std::istringstream w(line);
    std::string type, offset, vaddr, paddr, filesz, memsz, flags;
    w >> type >> offset >> vaddr >> paddr >> filesz >> memsz >> flags;
    // Executable LOAD segments carry the flags " R E ". The end of the last one, vaddr + memsz, is
    // the expected end of the text range.
    if (type == "LOAD" && line.find(" R E ") != std::string::npos) {
      exec_end = std::max<uint64_t>(exec_end, std::stoull(vaddr, nullptr, 16) + std::stoull(memsz, nullptr, 16));
    }
    if (type == "GNU_EH_FRAME") {
      hdr_vaddr = std::stoull(vaddr, nullptr, 16);
      hdr_size = std::stoull(memsz, nullptr, 16);
    }
  }
  // The text range is compared without the bias, while the header address below includes it.
  EXPECT_EQ(exec_end, libc->text_vmaddr + libc->text_size);
  EXPECT_EQ(hdr_vaddr + bias, libc->elf.eh_frame_hdr_address);
  EXPECT_EQ(hdr_size, libc->elf.eh_frame_hdr_size);

  // .eh_frame as the section table states it.
  std::istringstream sections(run("readelf -SW " + path));
  uint64_t eh_addr = 0, eh_size = 0;
  while (std::getline(sections, line)) {
    // The trailing space keeps ".eh_frame_hdr" from matching.
    size_t name_at = line.find(".eh_frame ");
    if (name_at == std::string::npos) continue;
    std::istringstream w(line.substr(name_at));
    std::string name, type, addr, off, size;
    w >> name >> type >> addr >> off >> size;
    eh_addr = std::stoull(addr, nullptr, 16);
    eh_size = std::stoull(size, nullptr, 16);
  }
  pmcrash_async_mobject_t eh;
  // ELF sections are requested under the same segment and section names that Mach-O uses.
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_map_section(libc, "__TEXT", "__eh_frame", &eh));
  EXPECT_EQ(eh_addr + bias, BCpmcrash_async_mobject_base_address(&eh));
  EXPECT_EQ(eh_size, BCpmcrash_async_mobject_length(&eh));
  BCpmcrash_async_mobject_free(&eh);
  pmcrash_async_mobject_t hdr;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_map_section(libc, "__TEXT", "__eh_frame_hdr", &hdr));
  uint8_t version = 0;
  EXPECT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_read_uint8(&hdr, hdr.task_address, 0, &version));
  // The first byte of the unwind table header is its version, expected to be 1.
  EXPECT_EQ(1, version);
  BCpmcrash_async_mobject_free(&hdr);
  pmcrash_async_mobject_t none;
  // An ELF image has no compact unwind info, no debug_frame mapping here and no UUID load command.
  EXPECT_EQ(PMCRASH_ERR_NOTFOUND, BCpmcrash_async_macho_map_section(libc, "__TEXT", "__unwind_info", &none));
  EXPECT_EQ(PMCRASH_ERR_NOTFOUND, BCpmcrash_async_macho_map_section(libc, "__DWARF", "__debug_frame", &none));
  EXPECT_EQ(nullptr, BCpmcrash_async_macho_find_command(libc, PM_LC_UUID));

  // Every exported function: found at its own address, named by one of the names there.
  std::map<uint64_t, std::set<std::string>> functions;
  std::map<std::string, int> name_uses;  // versioned names appear once per version
  std::istringstream nm(run("nm -D --defined-only " + path));
  while (std::getline(nm, line)) {
    std::istringstream w(line);
    std::string addr, type, name;
    w >> addr >> type >> name;
    // Keeps only the function-like symbol types: text, weak and indirect.
    if (type != "T" && type != "W" && type != "i" && type != "t") continue;
    // Drops the "@version" suffix so that versioned aliases share one name.
    name = name.substr(0, name.find('@'));
    functions[std::stoull(addr, nullptr, 16)].insert(name);
    ++name_uses[name];
  }
  // A floor that proves nm's output was actually parsed.
  ASSERT_GT(functions.size(), 1000u);
  size_t checked = 0;
  for (const auto& [address, names] : functions) {
    if (address == 0) continue;
    Found found;
    // A pc one byte inside each function must map back to that function's start.
    ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_pc(libc, address + bias + 1, record, &found));
    EXPECT_EQ(address + bias, found.address) << *names.begin();
    EXPECT_TRUE(names.count(found.name)) << found.name << " at " << std::hex << address;
    // Only names used once are looked up by name, because a versioned name has several addresses.
    if (++checked % 7 == 0 && name_uses[found.name] == 1) {  // a sample: each lookup scans the table
      pm_vm_address_t by_name = 0;
      ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_name(libc, found.name.c_str(), &by_name));
      EXPECT_EQ(address + bias, by_name) << found.name;
    }
  }
}

TEST_F(ProcessImages, FunctionsOfThisProgramAreNamedFromItsSymbolTable) {
  BCpmcrash_nasync_macho_t* self = image_for(reinterpret_cast<const void*>(&readers_elf_known_function));
  ASSERT_NE(nullptr, self);
  Found found;
  auto known = reinterpret_cast<pm_vm_address_t>(&readers_elf_known_function);
  // A pc two bytes into the function must resolve to its start and name.
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_pc(self, known + 2, record, &found));
  EXPECT_EQ("readers_elf_known_function", found.name);
  EXPECT_EQ(known, found.address);
  // A static function exists only in the file's .symtab.
  auto hidden = reinterpret_cast<pm_vm_address_t>(&readers_elf_static_function);
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_pc(self, hidden, record, &found));
  EXPECT_NE(std::string::npos, found.name.find("readers_elf_static_function")) << found.name;
  pm_vm_address_t by_name = 0;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_name(self, "readers_elf_known_function", &by_name));
  EXPECT_EQ(known, by_name);
  // Calls both functions so they stay in the program: (2*3+1) + (0*5+2) - 2 = 7.
  EXPECT_EQ(7, readers_elf_known_function(2) + readers_elf_static_function(0) - 2);
}

TEST_F(ProcessImages, VdsoIsReadFromMemoryAlone) {
  void* vdso = nullptr;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        // Takes the first PT_LOAD segment of the vDSO. Returning 1 ends the iteration.
        if (info->dlpi_name && strstr(info->dlpi_name, "vdso")) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
              *static_cast<void**>(data) = reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
              return 1;
            }
          }
        }
        return 0;
      },
      &vdso);
  if (vdso == nullptr) GTEST_SKIP() << "not possible here: this kernel maps no vDSO";
  BCpmcrash_nasync_macho_t* image = image_for(vdso);
  ASSERT_NE(nullptr, image);
  pm_vm_address_t gettime = 0;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_name(image, "__vdso_clock_gettime", &gettime));
  // The vDSO has no file on disk, so its symbols, range and unwind data must all come from memory.
  EXPECT_TRUE(BCpmcrash_async_macho_contains_address(image, gettime));
  Found found;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_find_symbol_by_pc(image, gettime, record, &found));
  EXPECT_EQ(gettime, found.address);
  pmcrash_async_mobject_t eh;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_macho_map_section(image, "__TEXT", "__eh_frame", &eh));
  EXPECT_GT(BCpmcrash_async_mobject_length(&eh), 16u);
  BCpmcrash_async_mobject_free(&eh);
}

TEST_F(ProcessImages, CrashTimeReadsAllocateNothing) {
  void* qsort_address = dlsym(RTLD_DEFAULT, "qsort");
  // qsort + 4 is a pc inside qsort in the C library.
  auto pc = reinterpret_cast<pm_vm_address_t>(qsort_address) + 4;
  auto own = reinterpret_cast<pm_vm_address_t>(&readers_elf_known_function);
  Found found;
  // Everything that could allocate is prepared before the counter is armed. The name is copied
  // into a static buffer by a lambda with no captures.
  found.name.reserve(256);
  static char name_copy[256];
  auto copy_name = [](pm_vm_address_t, const char* name, void*) { strncpy(name_copy, name, sizeof name_copy - 1); };
  PMCrashAllocationCounter counter;
  BCpmcrash_nasync_image_list_set_reading(&list_, true);
  BCpmcrash_nasync_macho_t* libc = BCpmcrash_nasync_image_list_image_containing_address(&list_, pc);
  BCpmcrash_nasync_macho_t* self = BCpmcrash_nasync_image_list_image_containing_address(&list_, own);
  // A missing image yields NOTFOUND, so the expectations below fail instead of dereferencing null.
  pmcrash_error_t by_pc =
      libc ? BCpmcrash_async_macho_find_symbol_by_pc(libc, pc, copy_name, nullptr) : PMCRASH_ERR_NOTFOUND;
  pmcrash_error_t by_pc_self =
      self ? BCpmcrash_async_macho_find_symbol_by_pc(self, own, copy_name, nullptr) : PMCRASH_ERR_NOTFOUND;
  pmcrash_async_mobject_t eh;
  pmcrash_error_t mapped =
      libc ? BCpmcrash_async_macho_map_section(libc, "__TEXT", "__eh_frame", &eh) : PMCRASH_ERR_NOTFOUND;
  if (mapped == PMCRASH_ERR_NONE) BCpmcrash_async_mobject_free(&eh);
  uint64_t word = 0;
  pmcrash_error_t read =
      BCpmcrash_async_task_read_uint64(mach_task_self(), BCpmcrash_async_byteorder_direct(), pc, 0, &word);
  BCpmcrash_nasync_image_list_set_reading(&list_, false);
  // The count is read before any assertion runs, so gtest's own allocations are not counted.
  uint64_t allocations = counter.count();
  EXPECT_EQ(0u, allocations);
  EXPECT_EQ(PMCRASH_ERR_NONE, by_pc);
  EXPECT_EQ(PMCRASH_ERR_NONE, by_pc_self);
  EXPECT_EQ(PMCRASH_ERR_NONE, mapped);
  EXPECT_EQ(PMCRASH_ERR_NONE, read);
}
