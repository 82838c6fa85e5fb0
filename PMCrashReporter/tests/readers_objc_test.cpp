// The Objective-C metadata reader on images compiled by clang for macOS and linked by lld, with
// the classes realized in memory the way the runtime does it; names checked against llvm-nm.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_objc.h"
#include "PMCrashReporter/tests/pmcrash_alloc_counter.h"
#include "PMCrashReporter/tests/readers_macho_loader.h"
#include "PMCrashReporter/tests/readers_stderr_capture.h"

namespace {

// One symbol line of an llvm-nm listing: the address the image was linked with, and the symbol's
// name.
struct NmEntry {
  uint64_t address;
  std::string name;
};

// Parses the committed llvm-nm listing of a fixture image. A missing listing yields an empty
// vector, so every later symbol() lookup then returns 0.
std::vector<NmEntry> read_nm(const std::string& image) {
  std::vector<NmEntry> out;
  std::ifstream in(readers_fixture_path(image + ".nm.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with a space have a blank address column (undefined symbols in llvm-nm's
    // output), so they carry nothing to look up.
    if (line.empty() || line[0] == ' ') continue;
    // The first 16 characters are the hex address. The name begins at column 19, after a space,
    // the one-letter symbol type and another space.
    out.push_back({std::stoull(line.substr(0, 16), nullptr, 16), line.substr(19)});
  }
  return out;
}

// What the reader reports for a method symbol: the category name is not part of it.
std::string without_category(const std::string& name) {
  // For example, "-[KXRoot(KXExtras) extraInstance]" becomes "-[KXRoot" plus " extraInstance]". A
  // name without '(' is returned unchanged.
  size_t open = name.find('(');
  if (open == std::string::npos) return name;
  return name.substr(0, open) + name.substr(name.find(')') + 1);
}

// The runtime's read-write class data: realized flag and the read-only data pointer.
struct RealizedData {
  // realize_class sets only bit 31 here. That is the flag that marks the class as realized in this
  // mock.
  uint32_t flags;
  uint32_t version;
  uint64_t ro;
};

// Owns one fixture image for a test: its llvm-nm symbols, the loaded copy of its dylib, the
// reader's image record and the Objective-C cache, and the mocked runtime records. Lookups take
// their addresses from symbol() or loaded().at(), so they point into the loaded copy rather than
// at linked addresses.
class ObjcImage {
 public:
  explicit ObjcImage(const std::string& name, bool realize = true, uint64_t hint = 0) : nm_(read_nm(name)) {
    std::string error;
    // hint asks for a placement near the given address. The arm64 isa test needs the image low in
    // memory.
    ok_ = readers_load_macho_near(readers_fixture_path(name + ".dylib"), hint, &loaded_, &error);
    EXPECT_TRUE(ok_) << error;
    if (!ok_) return;
    ok_ = BCpmcrash_nasync_macho_init(&image_, mach_task_self(), name.c_str(), loaded_.header) == PMCRASH_ERR_NONE;
    BCpmcrash_async_objc_cache_init(&cache_);
    // Every class and metaclass symbol is realized, unless a test asks for the raw, unrealized
    // image.
    if (realize) {
      for (const auto& e : nm_) {
        if (e.name.rfind("_OBJC_CLASS_$_", 0) == 0 || e.name.rfind("_OBJC_METACLASS_$_", 0) == 0) {
          realize_class(loaded_.at(e.address));
        }
      }
    }
  }
  ~ObjcImage() {
    BCpmcrash_async_objc_cache_free(&cache_);
    if (ok_) BCpmcrash_nasync_macho_free(&image_);
    readers_unload_macho(&loaded_);
  }
  // Mimics the runtime's realization. The class's data word, 32 bytes into the class, points at
  // the read-only data until this runs. Afterwards it points at a read-write record whose ro field
  // holds that old pointer.
  void realize_class(uint64_t cls) {
    auto* data = reinterpret_cast<uint64_t*>(cls + 32);
    auto rw = std::make_unique<RealizedData>(RealizedData{1u << 31, 0, *data});
    *data = reinterpret_cast<uint64_t>(rw.get());
    // The records stay owned here, because the patched class words point at them. They are freed
    // only when the ObjcImage goes away.
    realized_.push_back(std::move(rw));
  }
  // Returns the name's address in the loaded copy, or 0 when the listing has no such symbol. Tests
  // check for the 0 case with ASSERT_NE(nullptr, ...).
  uint64_t symbol(const std::string& name) const {
    for (const auto& e : nm_) {
      if (e.name == name) return loaded_.at(e.address);
    }
    return 0;
  }
  bool ok() const { return ok_; }
  BCpmcrash_nasync_macho_t* image() { return &image_; }
  BCpmcrash_async_objc_cache_t* cache() { return &cache_; }
  const std::vector<NmEntry>& nm() const { return nm_; }
  const ReadersLoadedMachO& loaded() const { return loaded_; }

 private:
  std::vector<NmEntry> nm_;
  bool ok_ = false;
  ReadersLoadedMachO loaded_;
  BCpmcrash_nasync_macho_t image_ = {};
  BCpmcrash_async_objc_cache_t cache_;
  std::vector<std::unique_ptr<RealizedData>> realized_;
};

// Receives what record_method gets for each callback. calls counts the callbacks, so a test can
// tell none from more than one.
struct Method {
  std::string text;
  pm_vm_address_t imp = 0;
  int calls = 0;
};

// Returns "?" when either the length or the pointer cannot be read. The text is built from the
// reported length, so it needs no terminator.
std::string read_string(pmcrash_async_macho_string_t* s) {
  pm_vm_size_t length = 0;
  const char* p = nullptr;
  if (pmcrash_async_macho_string_get_length(s, &length) != PMCRASH_ERR_NONE) return "?";
  if (pmcrash_async_macho_string_get_pointer(s, &p) != PMCRASH_ERR_NONE) return "?";
  return std::string(p, length);
}

// Formats the callback's arguments the way llvm-nm names methods, "+[Class sel]" or "-[Class
// sel]". This lets results be compared with the listing's names.
void record_method(bool is_class_method, pmcrash_async_macho_string_t* class_name,
                   pmcrash_async_macho_string_t* method_name, pm_vm_address_t imp, void* ctx) {
  auto* m = static_cast<Method*>(ctx);
  m->text = std::string(is_class_method ? "+[" : "-[") + read_string(class_name) + " " + read_string(method_name) + "]";
  m->imp = imp;
  ++m->calls;
}

struct Symbol {
  pm_vm_address_t address = 0;
  std::string name;
};
// The callback of find_symbol. Only the last answer is kept.
void record_found_symbol(pm_vm_address_t address, const char* name, void* ctx) {
  auto* s = static_cast<Symbol*>(ctx);
  s->address = address;
  s->name = name;
}

}  // namespace

// Checks each of the 7 method symbols, on both architectures, against the reader's answer and its
// implementation address.
TEST(ReadersObjc, EveryMethodIsFoundAtItsImplementation) {
  for (const char* name : {"libkxobjc_x86_64", "libkxobjc_arm64"}) {
    SCOPED_TRACE(name);
    ObjcImage objc(name);
    ASSERT_TRUE(objc.ok());
    int methods = 0;
    for (const auto& e : objc.nm()) {
      if (e.name.size() < 2 || (e.name[0] != '+' && e.name[0] != '-') || e.name[1] != '[') continue;
      ++methods;
      SCOPED_TRACE(e.name);
      // A PC 2 bytes inside a method must resolve to that same method. found.imp must still be the
      // method's start.
      for (uint64_t delta : {0, 2}) {
        Method found;
        ASSERT_EQ(PMCRASH_ERR_NONE,
                  BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.loaded().at(e.address) + delta,
                                                   record_method, &found));
        EXPECT_EQ(1, found.calls);
        EXPECT_EQ(without_category(e.name), found.text);
        EXPECT_EQ(objc.loaded().at(e.address), found.imp);
      }
    }
    // Guards the loop: if the listing were empty or renamed, zero methods would otherwise pass
    // unnoticed.
    EXPECT_EQ(7, methods);
    Method none;
    // The image's header lies below every method, so no method is reported and the callback never
    // runs.
    EXPECT_EQ(PMCRASH_ERR_NOTFOUND,
              BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.loaded().header, record_method, &none));
    EXPECT_EQ(0, none.calls);
    // After the lookups, the cache holds the image's objc2 data, and its class cache has 1024
    // entries.
    EXPECT_TRUE(objc.cache()->got_objc2_info);
    EXPECT_EQ(1024u, objc.cache()->class_cache_size);
  }
}

TEST(ReadersObjc, UnrealizedClassesAreSkippedWithoutError) {
  // The classes keep pointing at their read-only data, as before the runtime touches them. The
  // reader skips such classes rather than failing.
  ObjcImage objc("libkxobjc_x86_64", /*realize=*/false);
  ASSERT_TRUE(objc.ok());
  Method found;
  EXPECT_EQ(PMCRASH_ERR_NOTFOUND,
            BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.symbol("-[KXChild childOther]"),
                                             record_method, &found))
      << found.text;
  // Realizing only the root class makes its methods (and its category's) visible.
  objc.realize_class(objc.symbol("_OBJC_CLASS_$_KXRoot"));
  objc.realize_class(objc.symbol("_OBJC_METACLASS_$_KXRoot"));
  // Section windows are copies kept while the same image is asked again: start a new cache.
  BCpmcrash_async_objc_cache_free(objc.cache());
  BCpmcrash_async_objc_cache_init(objc.cache());
  ASSERT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.symbol("-[KXChild childOther]"),
                                             record_method, &found));
  // The PC still lies in the child's code, but only the root's methods are visible now, and a root
  // method is the answer.
  EXPECT_EQ("-[KXRoot rootInstanceValue]", found.text) << "the child's methods are skipped";
  ASSERT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.symbol("+[KXRoot(KXExtras) extraClass]"),
                                             record_method, &found));
  EXPECT_EQ("+[KXRoot extraClass]", found.text);
}

TEST(ReadersObjc, ImageWithoutClassListHasNoMethods) {
  std::string error;
  ReadersLoadedMachO loaded;
  ASSERT_TRUE(readers_load_macho(readers_fixture_path("libkxsymbols_x86_64.dylib"), &loaded, &error)) << error;
  BCpmcrash_nasync_macho_t image = {};
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_nasync_macho_init(&image, mach_task_self(), "symbols", loaded.header));
  BCpmcrash_async_objc_cache_t cache;
  BCpmcrash_async_objc_cache_init(&cache);
  Method found;
  EXPECT_EQ(PMCRASH_ERR_NOTFOUND,
            BCpmcrash_async_objc_find_method(&image, &cache, loaded.header + 0x3a0, record_method, &found));
  // Parsing the same image directly reports ACCESS.
  EXPECT_EQ(PMCRASH_ERR_ACCESS, pm_async_objc_parse(&image, nullptr, record_method, &found));
  BCpmcrash_async_objc_cache_free(&cache);
  BCpmcrash_nasync_macho_free(&image);
  readers_unload_macho(&loaded);
}

TEST(ReadersObjc, MethodListEntrySizesTooSmallForAMethodAreRejected) {
  // 0, 4 and 16 are all below the 24 bytes of a method entry. Each case loads a fresh image,
  // because the method list is patched in place.
  for (uint32_t entsize : {0u, 4u, 16u}) {
    SCOPED_TRACE(entsize);
    ObjcImage objc("libkxobjc_x86_64");
    ASSERT_TRUE(objc.ok());
    auto* list = reinterpret_cast<uint32_t*>(objc.symbol("__OBJC_$_INSTANCE_METHODS_KXChild"));
    ASSERT_NE(nullptr, list);
    // The first word holds the entry size, with flag bits in its low two bits. The fixture must
    // start at 24.
    ASSERT_EQ(24u, list[0] & ~3u);
    // Only the size changes; the two flag bits are kept.
    list[0] = entsize | (list[0] & 3u);
    list[1] = 0xFFFFFFFFu;  // with a 0 entry size this would loop four billion times
    ReadersStderrCapture capture;
    Method found;
    EXPECT_EQ(PMCRASH_ERR_INVALID_DATA,
              BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.symbol("-[KXChild childOther]"),
                                               record_method, &found));
    EXPECT_EQ(0, found.calls);
    // The rejection is also logged, and the log is captured from standard error.
    EXPECT_NE(std::string::npos, capture.text().find("below the 24 bytes of a method"));
  }
}

TEST(ReadersObjc, CombinedLookupPrefersTheMethodOnATieAndTheSymbolWhenHigher) {
  ObjcImage objc("libkxobjc_x86_64");
  ASSERT_TRUE(objc.ok());
  uint64_t extra = objc.symbol("-[KXRoot(KXExtras) extraInstance]");
  Symbol s;
  // The symbol table names the method with its category.
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_find_symbol(objc.image(), PMCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE,
                                                          objc.cache(), extra + 1, record_found_symbol, &s));
  EXPECT_EQ("-[KXRoot(KXExtras) extraInstance]", s.name);
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_find_symbol(objc.image(), PMCRASH_ASYNC_SYMBOL_STRATEGY_OBJC,
                                                          objc.cache(), extra + 1, record_found_symbol, &s));
  EXPECT_EQ("-[KXRoot extraInstance]", s.name);
  ASSERT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_find_symbol(objc.image(), 3, objc.cache(), extra + 1, record_found_symbol, &s));
  EXPECT_EQ("-[KXRoot extraInstance]", s.name) << "same start: the method's text wins";
  EXPECT_EQ(extra, s.address);
  uint64_t plain = objc.symbol("_kx_plain_function");
  ASSERT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_find_symbol(objc.image(), 3, objc.cache(), plain + 1, record_found_symbol, &s));
  EXPECT_EQ("_kx_plain_function", s.name) << "the symbol starts higher than every method";
  ReadersStderrCapture capture;
  EXPECT_EQ(PMCRASH_ERR_NOTFOUND,
            BCpmcrash_async_find_symbol(objc.image(), 3, objc.cache(), objc.loaded().header, record_found_symbol, &s));
  // The header is below every symbol and method, so both sources fail. The failure is logged.
  EXPECT_NE(std::string::npos, capture.text().find("Could not find symbol for PC"));
}

TEST(ReadersObjc, FailedClassCacheAllocationIsLoggedAndParsingGoesOn) {
  ObjcImage objc("libkxobjc_x86_64");
  ASSERT_TRUE(objc.ok());
  // Every class-cache allocation fails until the flag is cleared. The lookup then works without
  // the class cache.
  pm_async_objc_set_cache_allocation_failure(true);
  ReadersStderrCapture capture;
  Method found;
  pmcrash_error_t err = BCpmcrash_async_objc_find_method(objc.image(), objc.cache(),
                                                         objc.symbol("-[KXChild childOther]"), record_method, &found);
  // Cleared before any expectation, so a failed check cannot leave later tests with failing
  // allocations.
  pm_async_objc_set_cache_allocation_failure(false);
  EXPECT_EQ(PMCRASH_ERR_NONE, err);
  EXPECT_EQ("-[KXChild childOther]", found.text);
  // A size of 0 shows that the cache stayed unallocated.
  EXPECT_EQ(0u, objc.cache()->class_cache_size);
  EXPECT_NE(std::string::npos, capture.text().find("the class cache could not be initialized"));
}

TEST(ReadersObjc, LookupsAllocateNoHeapMemory) {
  ObjcImage objc("libkxobjc_x86_64");
  ASSERT_TRUE(objc.ok());
  uint64_t pc = objc.symbol("+[KXChild childFactory]");
  // A captureless lambda can be passed as a plain function pointer. The name is copied into static
  // storage, so the callback itself allocates nothing.
  static char text[256];
  auto copy = [](pm_vm_address_t, const char* name, void*) { strncpy(text, name, sizeof text - 1); };
  PMCrashAllocationCounter counter;
  pmcrash_error_t err = BCpmcrash_async_find_symbol(objc.image(), 3, objc.cache(), pc, copy, nullptr);
  // Read before the EXPECTs, because the test framework may allocate while reporting.
  uint64_t allocations = counter.count();
  EXPECT_EQ(PMCRASH_ERR_NONE, err);
  EXPECT_EQ(0u, allocations);
  EXPECT_STREQ("+[KXChild childFactory]", text);
}

TEST(ReadersObjc, NonPointerIsaIsMaskedOnArm64Only) {
  // The mask keeps 33 bits of address: the image must lie low for the masked isa to point at it.
  ObjcImage objc("libkxobjc_arm64", true, 0x40000000);
  ASSERT_TRUE(objc.ok());
  // Masking keeps only 33 bits of address, so a header at or above 1 << 33 (8 GiB) could not be
  // reached through the masked isa.
  if (objc.loaded().header >= (1ull << 33)) GTEST_SKIP() << "not possible here: no free placement below 8 GiB";
  uint64_t cls = objc.symbol("_OBJC_CLASS_$_KXChild");
  uint64_t meta = objc.symbol("_OBJC_METACLASS_$_KXChild");
  auto* isa = reinterpret_cast<uint64_t*>(cls);
  ASSERT_EQ(meta, *isa);
  *isa = meta | 1 | (0x1A1ull << 40);  // a non-pointer isa: flag bit and high bits around the pointer
  Method found;
  ASSERT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.symbol("+[KXChild childFactory]"),
                                             record_method, &found));
  EXPECT_EQ("+[KXChild childFactory]", found.text);

  ObjcImage x86("libkxobjc_x86_64");
  ASSERT_TRUE(x86.ok());
  auto* x86_isa = reinterpret_cast<uint64_t*>(x86.symbol("_OBJC_CLASS_$_KXChild"));
  *x86_isa = x86.symbol("_OBJC_METACLASS_$_KXChild") | 1 | (0x1A1ull << 40);
  ReadersStderrCapture capture;
  // The same tag on x86-64 is read as a plain address, which lies outside the image's class data.
  EXPECT_EQ(PMCRASH_ERR_INVALID_DATA,
            BCpmcrash_async_objc_find_method(x86.image(), x86.cache(), x86.symbol("+[KXChild childFactory]"),
                                             record_method, &found))
      << "x86-64 isas are pointers: the tagged value lies outside the class data";
  EXPECT_NE(std::string::npos, capture.text().find("in objcDataMobj for pointer"));
}

TEST(ReadersObjc, MethodsSharingAnImplementationAreReportedOnce) {
  ObjcImage objc("libkxobjc_x86_64");
  ASSERT_TRUE(objc.ok());
  // Point -[KXChild childOther] at the implementation of -[KXChild childValue:].
  auto* list = reinterpret_cast<uint8_t*>(objc.symbol("__OBJC_$_INSTANCE_METHODS_KXChild"));
  uint64_t first_imp, second_imp;
  // The list has an 8-byte header, then 24-byte entries with the implementation 16 bytes into
  // each. So entry 0's imp is at 8 + 16 and entry 1's is at 8 + 24 + 16.
  memcpy(&first_imp, list + 8 + 16, 8);
  memcpy(&second_imp, list + 8 + 24 + 16, 8);
  ASSERT_EQ(objc.symbol("-[KXChild childValue:]"), first_imp);
  ASSERT_EQ(objc.symbol("-[KXChild childOther]"), second_imp);
  // Now both entries name the same implementation.
  memcpy(list + 8 + 24 + 16, &first_imp, 8);
  Method found;
  ASSERT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), first_imp + 1, record_method, &found));
  EXPECT_EQ(1, found.calls);
  EXPECT_EQ("-[KXChild childValue:]", found.text) << "the first met in table order";
}

TEST(ReadersObjc, LongNamesAreCutTo255Characters) {
  // The class's read-only data names it through a pointer: aim it at long test names.
  for (size_t class_length : {241u, 242u}) {
    SCOPED_TRACE(class_length);
    ObjcImage objc("libkxobjc_x86_64");
    ASSERT_TRUE(objc.ok());
    // Static, so the pointer written into the class's data stays valid for the lookup. The zeroed
    // tail ends the string.
    static char long_name[300];
    memset(long_name, 0, sizeof long_name);
    memset(long_name, 'C', class_length);
    auto* ro = reinterpret_cast<uint8_t*>(objc.symbol("__OBJC_CLASS_RO_$_KXChild"));
    uint64_t name = reinterpret_cast<uint64_t>(long_name);
    // The class name pointer sits 24 bytes into the read-only data.
    memcpy(ro + 24, &name, 8);
    Symbol s;
    ASSERT_EQ(PMCRASH_ERR_NONE,
              BCpmcrash_async_find_symbol(objc.image(), PMCRASH_ASYNC_SYMBOL_STRATEGY_OBJC, objc.cache(),
                                          objc.symbol("-[KXChild childOther]"), record_found_symbol, &s));
    // "-[" + class + " " + "childOther" (10) + "]"
    std::string whole = "-[" + std::string(class_length, 'C') + " childOther]";
    // The whole text is 2 + class_length + 1 + 10 + 1 characters. At 241 that is 255 and fits
    // exactly. At 242 it is 256 and loses its last character.
    if (class_length + 10 <= 251) {
      EXPECT_EQ(255u, s.name.size());
      EXPECT_EQ(whole, s.name);
    } else {
      EXPECT_EQ(255u, s.name.size());
      // For 242, the 255 characters end with "childOther", with no ']'.
      EXPECT_EQ(whole.substr(0, 255), s.name) << "a cut text lacks the closing bracket";
      EXPECT_NE(']', s.name.back());
    }
  }
}

TEST(ReadersObjc, ImageWithClassesButNoCategoryListIsRead) {
  ObjcImage objc("libkxobjc_nocat_x86_64");
  ASSERT_TRUE(objc.ok());
  // This fixture has classes but no category list, so both a class method and an instance method
  // must still be found.
  for (const char* name : {"+[KXSolo soloClass]", "-[KXSolo soloInstance]"}) {
    Method found;
    ASSERT_EQ(PMCRASH_ERR_NONE,
              BCpmcrash_async_objc_find_method(objc.image(), objc.cache(), objc.symbol(name), record_method, &found))
        << name;
    EXPECT_EQ(name, found.text);
  }
}
