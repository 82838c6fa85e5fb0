// Reading the update feed: the time grows with the feed's length alone, for ordinary feeds and
// for the worst a server can send under the byte limit (empty items, entity-heavy text).
#include <benchmark/benchmark.h>

#include <string>

#include "shell/update_checker.h"

namespace {

// Appends whole units only while head, units and tail together stay within `bytes`, so the feed
// never exceeds the limit unless head and tail alone do. For example, head 6, unit 13, tail 7 and
// a limit of 32 give 6 + 13 + 7 = 26 bytes, because a second unit would reach 39.
std::string repeatedFeed(const std::string& head, const std::string& unit, const std::string& tail, size_t bytes) {
  std::string feed = head;
  while (feed.size() + unit.size() + tail.size() <= bytes) feed += unit;
  return feed + tail;
}

void BM_FeedOfEmptyItems(benchmark::State& state) {
  // Sizes run from 16 KiB up by a factor of four to kMaxFeedBytes; every item is empty, so the
  // feed is as many items as the limit allows.
  const std::string feed = repeatedFeed("<feed>", "<item></item>", "</feed>", static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readFeed(feed));
  // Throughput uses the feed's real size, which can fall short of the requested size by up to one
  // unit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_FeedOfEmptyItems)->RangeMultiplier(4)->Range(16 << 10, kMaxFeedBytes)->Unit(benchmark::kMillisecond);

void BM_FeedTitleOfEntities(benchmark::State& state) {
  // A single title made of nothing but "&amp;" entities, repeated up to the limit.
  const std::string feed = repeatedFeed("<feed><item><version>1.0</version><title>", "&amp;", "</title></item></feed>",
                                        static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readFeed(feed));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_FeedTitleOfEntities)->RangeMultiplier(4)->Range(16 << 10, kMaxFeedBytes)->Unit(benchmark::kMillisecond);

void BM_FeedOfVersions(benchmark::State& state) {
  // Ordinary items with a title, a version and a link, repeated up to the limit.
  const std::string feed = repeatedFeed(
      "<feed>", "<item><title>Kestrix 1.2</title><version>1.2.0</version><link>https://a/1.2</link></item>", "</feed>",
      static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readFeed(feed));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_FeedOfVersions)->RangeMultiplier(4)->Range(16 << 10, kMaxFeedBytes)->Unit(benchmark::kMillisecond);

}  // namespace
