// Work shared with the kept threads: every item done once, whoever calls and however often.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/desktop/slice_workers.h"

namespace {

using platform::detail::inSlices;

// Counts how often each of `count` items was done by inSlices; all must be exactly once.
int itemsNotDoneOnce(int count, size_t perItem, bool nested = false) {
  std::vector<std::atomic<int>> done(static_cast<size_t>(count));
  inSlices(count, perItem, [&](int begin, int end) {
    EXPECT_LE(0, begin);
    EXPECT_LE(begin, end);
    EXPECT_LE(end, count);
    for (int i = begin; i < end; ++i) {
      // A body that shares work itself: the inner call must not wait for threads busy outside.
      if (nested) {
        EXPECT_EQ(itemsNotDoneOnce(50, 1000), 0);
      }
      done[static_cast<size_t>(i)].fetch_add(1);
    }
  });
  int wrong = 0;
  for (auto& d : done) wrong += d.load() != 1;
  return wrong;
}

TEST(SliceWorkersTest, EveryItemIsDoneOnce) {
  struct Case {
    int count;
    size_t perItem;
  };
  // Nothing, too little to share, one item of much work, and many items of some.
  const Case cases[] = {{0, 1000}, {1, 10}, {7, 1}, {1, 1 << 20}, {134, 670}, {268, 1340}, {10000, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " items of " + std::to_string(c.perItem));
    EXPECT_EQ(itemsNotDoneOnce(c.count, c.perItem), 0);
  }
  EXPECT_EQ(itemsNotDoneOnce(40, 1 << 14, true), 0);
}

TEST(SliceWorkersTest, SeveralCallersAtOnceEachGetAllTheirWorkDone) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int round = 0; round < 100; ++round) wrong += itemsNotDoneOnce(200, 1000);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
