// The loaded-image list: loader-fed additions and removals, list edge cases, and lock-free
// readers walking while a writer appends and removes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_image_list.h"
#include "PMCrashReporter/tests/readers_macho_builder.h"
#include "PMCrashReporter/tests/readers_macho_loader.h"
#include "PMCrashReporter/tests/readers_stderr_capture.h"
#include "platform/crash/pm_dyld.h"

namespace {

// Shared context for the tracker callbacks: every path the tracker reports is recorded here, and
// the image is mirrored into `list` under its header address.
struct Events {
  BCpmcrash_nasync_image_list_t* list;
  std::vector<std::string> added, removed;
};

// The tracker hands back `ctx` unchanged, so it must point at an `Events` that outlives the
// tracker.
void on_added(const pm_dyld_image* image, void* ctx) {
  auto* e = static_cast<Events*>(ctx);
  e->added.push_back(image->path);
  BCpmcrash_nasync_image_list_append(e->list, image->header_address, image->path);
}
// Removal is by header address only; the path is recorded just so tests can check which image
// left.
void on_removed(const pm_dyld_image* image, void* ctx) {
  auto* e = static_cast<Events*>(ctx);
  e->removed.push_back(image->path);
  BCpmcrash_nasync_image_list_remove(e->list, image->header_address);
}

// Scans every object `dl_iterate_phdr` reports for a name containing `fragment`. The callback
// always returns 0, so the walk runs to the end. `dlpi_name` can be null, which counts as no
// match.
bool loaded(const char* fragment) {
  struct Probe {
    const char* fragment;
    bool found;
  } probe{fragment, false};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* p = static_cast<Probe*>(data);
        if (info->dlpi_name && strstr(info->dlpi_name, p->fragment)) p->found = true;
        return 0;
      },
      &probe);
  return probe.found;
}

// Returns names in list order. `next(list, nullptr)` yields the first image and `nullptr` marks
// the end. The walk is bracketed by `set_reading(true/false)`, as every walk and lookup here is.
std::vector<std::string> listed(BCpmcrash_nasync_image_list_t* list) {
  std::vector<std::string> out;
  BCpmcrash_nasync_image_list_set_reading(list, true);
  for (auto* image = BCpmcrash_nasync_image_list_next(list, nullptr); image;
       image = BCpmcrash_nasync_image_list_next(list, image)) {
    out.push_back(image->name);
  }
  BCpmcrash_nasync_image_list_set_reading(list, false);
  return out;
}

// Substring match, because loaded paths carry directories and version suffixes
// (`/usr/lib/libz.so.1` matches `libz.so`).
bool contains_fragment(const std::vector<std::string>& names, const char* fragment) {
  for (const auto& n : names) {
    if (n.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// A handful of synthetic Mach-O images placed in memory, for list mechanics without the loader.
class SyntheticImages {
 public:
  // Every copy of the same image bytes gets its own mapping, so each index has a distinct header
  // address. The builder gives each image a 0x1000-byte `__TEXT` and one symbol at 0x100.
  explicit SyntheticImages(int count) {
    ReadersSynthSpec layout;
    layout.symbols = {{"_f", 0x0f, 0x100}};
    std::vector<uint8_t> bytes = ReadersMachOBuilder(layout).build();
    for (int i = 0; i < count; ++i) placed_.push_back(readers_place_bytes(bytes));
  }
  // Unmaps every placed image, so lists using these headers must not be read after this object is
  // destroyed.
  ~SyntheticImages() {
    for (auto& p : placed_) readers_unload_macho(&p);
  }
  uint64_t header(int i) const { return placed_[i].header; }
  int size() const { return static_cast<int>(placed_.size()); }

 private:
  std::vector<ReadersLoadedMachO> placed_;
};

}  // namespace

// Picks the first candidate not yet loaded, so `dlopen` really maps a new object. `c[0]` is the
// soname to open and `c[1]` the fragment to search for. If both are present already, no addition
// could be observed and the test skips.
TEST(ReadersImageList, DlopenAndDlcloseAreSeenAsAddAndRemove) {
  const char* candidates[][2] = {{"libz.so.1", "libz.so"}, {"libsqlite3.so.0", "libsqlite3.so"}};
  const char* soname = nullptr;
  const char* fragment = nullptr;
  for (auto& c : candidates) {
    if (!loaded(c[1])) {
      soname = c[0];
      fragment = c[1];
      break;
    }
  }
  if (soname == nullptr) GTEST_SKIP() << "not possible here: every candidate library is already loaded";

  BCpmcrash_nasync_image_list_t list;
  BCpmcrash_nasync_image_list_init(&list, mach_task_self());
  Events events{&list, {}, {}};
  pm_dyld_tracker* tracker = pm_dyld_tracker_create(on_added, on_removed, &events);
  // Creating the tracker reports each already-loaded image through `on_added`, so `initial` is the
  // starting count the list must match.
  size_t initial = events.added.size();
  EXPECT_EQ(initial, listed(&list).size());
  // A refresh reports whether anything changed; with no `dlopen` since creation, it must return
  // false.
  EXPECT_FALSE(pm_dyld_tracker_refresh(tracker)) << "nothing changed";

  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  // `FAIL()` returns from the test, so the tracker and list are released first.
  if (handle == nullptr) {
    pm_dyld_tracker_destroy(tracker);
    BCpmcrash_nasync_image_list_free(&list);
    FAIL() << soname << " could not be loaded; tools/install-deps.sh installs it: " << dlerror();
  }
  EXPECT_TRUE(pm_dyld_tracker_refresh(tracker));
  // At least one addition, not exactly one, because `dlopen` may bring in dependencies too.
  ASSERT_GE(events.added.size(), initial + 1);
  EXPECT_TRUE(contains_fragment(events.added, fragment));
  EXPECT_TRUE(contains_fragment(listed(&list), fragment));

  // The new image answers for its own code.
  void* symbol = dlsym(handle, std::string(fragment) == "libz.so" ? "zlibVersion" : "sqlite3_libversion");
  ASSERT_NE(nullptr, symbol);
  BCpmcrash_nasync_image_list_set_reading(&list, true);
  BCpmcrash_nasync_macho_t* image =
      BCpmcrash_nasync_image_list_image_containing_address(&list, reinterpret_cast<pm_vm_address_t>(symbol));
  ASSERT_NE(nullptr, image);
  EXPECT_NE(std::string::npos, std::string(image->name).find(fragment));
  BCpmcrash_nasync_image_list_set_reading(&list, false);

  dlclose(handle);
  // `dlclose` need not unmap the object (another reference may hold it), so removal is checked
  // only when the loader no longer reports it.
  if (loaded(fragment)) {
    GTEST_LOG_(INFO) << soname << " stays loaded after dlclose; removal not observable here";
  } else {
    EXPECT_TRUE(pm_dyld_tracker_refresh(tracker));
    EXPECT_TRUE(contains_fragment(events.removed, fragment));
    EXPECT_FALSE(contains_fragment(listed(&list), fragment));
    EXPECT_EQ(initial, listed(&list).size());
  }
  pm_dyld_tracker_destroy(tracker);
  BCpmcrash_nasync_image_list_free(&list);
}

// Works on the raw linked list to check head, tail, `prev` links and the free list directly.
TEST(ReadersImageList, AppendRemoveAndReuseOfParkedNodes) {
  SyntheticImages images(3);
  BCpmcrash_nasync_image_list_t list;
  BCpmcrash_nasync_image_list_init(&list, mach_task_self());
  PMCrashAsyncLinkedList* l = list.list;

  BCpmcrash_nasync_image_list_append(&list, images.header(0), "one");
  ASSERT_NE(nullptr, l->head);
  EXPECT_EQ(l->head, l->tail);

  // Removing the only node must clear both head and tail.
  BCpmcrash_nasync_image_list_remove(&list, images.header(0));
  EXPECT_EQ(nullptr, l->head);
  EXPECT_EQ(nullptr, l->tail);
  PMCrashAsyncListNode* parked = l->free_list;
  ASSERT_NE(nullptr, parked) << "the remover is a reader: the node is parked";

  // The first append after a removal takes the parked node back off the free list rather than
  // making a new one.
  BCpmcrash_nasync_image_list_append(&list, images.header(1), "two");
  EXPECT_EQ(parked, l->head) << "parked nodes are reused first";
  EXPECT_EQ(nullptr, l->free_list);
  BCpmcrash_nasync_image_list_append(&list, images.header(2), "three");
  // A header removed earlier can be appended again; order follows append order, not address.
  BCpmcrash_nasync_image_list_append(&list, images.header(0), "one again");
  EXPECT_EQ((std::vector<std::string>{"two", "three", "one again"}), listed(&list));

  // Removing from the middle keeps both directions of the list whole.
  BCpmcrash_nasync_image_list_remove(&list, images.header(2));
  EXPECT_EQ((std::vector<std::string>{"two", "one again"}), listed(&list));
  // With two nodes left, the tail's `prev` must be the head, so the middle removal relinked
  // backward pointers as well.
  EXPECT_EQ(l->head, l->tail->prev);
  BCpmcrash_nasync_image_list_remove(&list, images.header(0));
  EXPECT_EQ(l->head, l->tail);

  {
    ReadersStderrCapture capture;
    // 12345 is no image's header; the removal only logs to stderr and leaves "two" in place.
    BCpmcrash_nasync_image_list_remove(&list, 12345);
    EXPECT_NE(std::string::npos, capture.text().find("Can't find header addr=12345 in Mach-O image list."));
  }
  EXPECT_EQ((std::vector<std::string>{"two"}), listed(&list));
  BCpmcrash_nasync_image_list_free(&list);
}

TEST(ReadersImageList, ImagesThatCannotBeParsedAreLeftOut) {
  ReadersSynthSpec layout;
  // The builder copies `magic_override` raw into the header, so the parser sees a magic it does
  // not accept.
  layout.magic_override = 0xcafebabe;
  ReadersLoadedMachO fat = readers_place_bytes(ReadersMachOBuilder(layout).build());
  BCpmcrash_nasync_image_list_t list;
  BCpmcrash_nasync_image_list_init(&list, mach_task_self());
  ReadersStderrCapture capture;
  BCpmcrash_nasync_image_list_append(&list, fat.header, "fat");
  // Append logs the parse failure with the image name and error code and adds no node.
  EXPECT_NE(std::string::npos, capture.text().find("Unexpected failure initializing Mach-O structure for fat: 5"));
  EXPECT_TRUE(listed(&list).empty());
  BCpmcrash_nasync_image_list_free(&list);
  readers_unload_macho(&fat);
}

// Checks the lookup range: the header address itself belongs to an image, and the address
// `text_size` past it is not attributed to that image (end exclusive). It may fall in nothing or
// in some other image.
TEST(ReadersImageList, ContainingAddressCoversHeaderUpToTextEnd) {
  SyntheticImages images(2);
  BCpmcrash_nasync_image_list_t list;
  BCpmcrash_nasync_image_list_init(&list, mach_task_self());
  BCpmcrash_nasync_image_list_append(&list, images.header(0), "a");
  BCpmcrash_nasync_image_list_append(&list, images.header(1), "b");
  BCpmcrash_nasync_image_list_set_reading(&list, true);
  BCpmcrash_nasync_macho_t* a = BCpmcrash_nasync_image_list_image_containing_address(&list, images.header(0));
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ("a", a->name);
  BCpmcrash_nasync_macho_t* at_end =
      BCpmcrash_nasync_image_list_image_containing_address(&list, images.header(0) + a->text_size);
  EXPECT_TRUE(at_end == nullptr || std::string(at_end->name) != "a");
  // 0x100 past b's header is inside b's 0x1000-byte text, where the builder placed `_f`.
  BCpmcrash_nasync_macho_t* b = BCpmcrash_nasync_image_list_image_containing_address(&list, images.header(1) + 0x100);
  ASSERT_NE(nullptr, b);
  EXPECT_STREQ("b", b->name);
  BCpmcrash_nasync_image_list_set_reading(&list, false);
  BCpmcrash_nasync_image_list_free(&list);
}

// Two readers walk without locks while the main thread appends and removes. Every node a reader
// sees must be a real synthetic image, and the final list must hold only the untouched entry.
TEST(ReadersImageList, ReadersWalkWhileAWriterAppendsAndRemoves) {
  SyntheticImages images(4);
  std::set<uint64_t> headers;
  // Filled before the threads start and never changed after, so readers only read it.
  for (int i = 0; i < images.size(); ++i) headers.insert(images.header(i));
  BCpmcrash_nasync_image_list_t list;
  BCpmcrash_nasync_image_list_init(&list, mach_task_self());
  BCpmcrash_nasync_image_list_append(&list, images.header(0), "stable");

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> walks{0}, bad{0};
  auto reader = [&]() {
    while (!stop.load(std::memory_order_relaxed)) {
      BCpmcrash_nasync_image_list_set_reading(&list, true);
      int seen = 0;
      for (auto* image = BCpmcrash_nasync_image_list_next(&list, nullptr); image && seen < 64;
           image = BCpmcrash_nasync_image_list_next(&list, image), ++seen) {
        // Any node whose header is not one of the placed images, or whose text size differs from
        // the builder's 0x1000, counts as bad.
        if (!headers.count(image->header_address) || image->text_size != 0x1000) bad.fetch_add(1);
      }
      BCpmcrash_nasync_image_list_set_reading(&list, false);
      walks.fetch_add(1);
    }
  };
  std::thread r1(reader), r2(reader);
  for (int round = 0; round < 300; ++round) {
    // `i` cycles 1, 2, 3, so `header(0)` ("stable") is never removed and the list is never empty.
    int i = 1 + round % 3;
    BCpmcrash_nasync_image_list_append(&list, images.header(i), "churn");
    BCpmcrash_nasync_image_list_remove(&list, images.header(i));
  }
  while (walks.load() < 10) std::this_thread::yield();
  stop.store(true);
  r1.join();
  r2.join();
  EXPECT_EQ(0u, bad.load());
  EXPECT_EQ((std::vector<std::string>{"stable"}), listed(&list));
  BCpmcrash_nasync_image_list_free(&list);
}

// The loader's list as read at crash time against dl_iterate_phdr: the same objects, headers and
// names (the program's own name is "" in both).
TEST(ReadersImageList, TheLoaderListReadAtCrashTimeIsWhatDlIteratePhdrReports) {
  using Objects = std::set<std::pair<uintptr_t, std::string>>;
  // Records one entry per object whose program headers include a `PT_LOAD` at file offset 0 and
  // vaddr 0, keyed by `dlpi_addr`, which is then where its headers sit. A null name is stored as
  // "" to match the crash walk.
  Objects expected;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; i++)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0 &&
              info->dlpi_phdr[i].p_vaddr == 0)
            static_cast<Objects*>(data)->insert(
                {(uintptr_t)info->dlpi_addr, info->dlpi_name != nullptr ? info->dlpi_name : ""});
        return 0;
      },
      &expected);
  Objects walked;
  bool consistent = false, complete = false;
  // The callback returns true to keep walking. The two flags report whether the walk saw a stable
  // loader list and reached its end.
  ASSERT_TRUE(pm_dyld_crash_walk(
      [](const pm_dyld_loaded* object, void* data) {
        static_cast<Objects*>(data)->insert({object->header_address, object->name});
        return true;
      },
      &walked, &consistent, &complete));
  EXPECT_TRUE(consistent);
  EXPECT_TRUE(complete);
  EXPECT_EQ(walked, expected);
}

// A list that follows the loader, made before a library was opened: the crash-time update finds
// the library (and a function in it), passes over nothing, and its end leaves the list as it was.
TEST(ReadersImageList, AFollowingListTakesALibraryOpenedSinceFromTheLoader) {
  BCpmcrash_nasync_image_list_t list;
  BCpmcrash_nasync_image_list_init(&list, mach_task_self());
  // Marks the list as one that follows the loader, which `update_from_loader` needs.
  BCpmcrash_nasync_image_list_follow_loader(&list);
  Events events{&list, {}, {}};
  pm_dyld_tracker* tracker = pm_dyld_tracker_create(on_added, on_removed, &events);
  // Snapshot taken before the `dlopen`, so the update must add exactly the plugin on top of it.
  const std::vector<std::string> before = listed(&list);
  void* library = dlopen(PMCRASH_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto function = reinterpret_cast<uintptr_t>(dlsym(library, "pmcrash_plugin_crash"));
  ASSERT_NE(function, 0u);

  size_t added = 0, passed_over = 0;
  // The plugin is loaded but not yet in the list, so the update adds one and passes over none.
  ASSERT_TRUE(BCpmcrash_nasync_image_list_update_from_loader(&list, &added, &passed_over));
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(passed_over, 0u);
  BCpmcrash_nasync_image_list_set_reading(&list, true);
  BCpmcrash_nasync_macho_t* image = BCpmcrash_nasync_image_list_image_containing_address(&list, function);
  EXPECT_TRUE(image != nullptr && strcmp(image->name, PMCRASH_PLUGIN_PATH) == 0);
  BCpmcrash_nasync_image_list_set_reading(&list, false);
  std::vector<std::string> with = before;
  with.push_back(PMCRASH_PLUGIN_PATH);
  EXPECT_EQ(listed(&list), with);
  size_t again_added = 0, again_passed = 0;
  // Returns false while an earlier update has not been ended with `update_end`.
  EXPECT_FALSE(BCpmcrash_nasync_image_list_update_from_loader(&list, &again_added, &again_passed))
      << "a second update while the first is in place";
  // Ending the update takes its additions back out, so the list returns to the snapshot.
  BCpmcrash_nasync_image_list_update_end(&list);
  EXPECT_EQ(listed(&list), before);

  // Listed by a refresh, then closed: the update passes the closed one over and adds nothing.
  pm_dyld_tracker_refresh(tracker);
  dlclose(library);
  ASSERT_TRUE(BCpmcrash_nasync_image_list_update_from_loader(&list, &added, &passed_over));
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(passed_over, 1u);
  EXPECT_EQ(listed(&list), before);
  BCpmcrash_nasync_image_list_update_end(&list);
  pm_dyld_tracker_destroy(tracker);
  BCpmcrash_nasync_image_list_free(&list);
}
