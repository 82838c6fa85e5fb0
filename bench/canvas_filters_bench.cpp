// The switcher panel's backdrop filters (colour controls, then a radius-2 blur, inside 25-point
// rounded corners) over a 1340x268 area, as each switch filters the pixels behind the panel:
// without a cache, with a fresh cache (a new panel: the cache is filled) and with the cache of the
// same backdrop (a redraw with the selection moved) or of a backdrop where one line of text
// changed (a terminal's), every other time. Counters p50_us/p99_us per filtering.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/desktop/canvas.h"

using namespace platform;

namespace {

constexpr int kWidth = 1340, kHeight = 268;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
}

// Windows, text and gradients: detail everywhere, opaque as a screen's pixels are. The middle
// window's top line reads `topLine`.
Image backdrop(const char* topLine = "Some text of a window") {
  Canvas c(kWidth, kHeight);
  c.drawLinearGradient({{0, Color{0.1, 0.2, 0.5, 1}}, {1, Color{0.5, 0.3, 0.6, 1}}}, {0, 0}, {0, double(kHeight)});
  const Color accents[] = {{0.94, 0.27, 0.27, 1}, {0.13, 0.77, 0.37, 1}, {0.23, 0.51, 0.96, 1}};
  for (int i = 0; i < 9; ++i) {
    const Rect r(20 + i * 140.0, 15 + (i % 3) * 40.0, 200, 150);
    c.fillRoundedRect(r, 8, 8, Color{0.96, 0.96, 0.95, 1});
    c.fillRect(Rect(r.minX(), r.maxY() - 24, r.width(), 24), accents[i % 3]);
    for (double y = r.maxY() - 44; y > r.minY() + 12; y -= 14)
      c.drawText(i == 4 && y - 14 <= r.minY() + 12 ? topLine : "Some text of a window",
                 Rect(r.minX() + 8, y, r.width() - 16, 14), Font::systemFont(11), Color::black(), TextAlignment::Left,
                 true);
  }
  return c.snapshot();
}

std::vector<Filter> panelFilters() {
  Filter controls{"CIColorControls"};
  controls.saturation = 2.0;
  Filter blur{"CIGaussianBlur"};
  blur.radius = 2.0;
  return {controls, blur};
}

enum CacheUse { kNoCache = 0, kFreshCache = 1, kSameBackdrop = 2, kOneLineChanged = 3 };

void BM_PanelBackdropFilter(benchmark::State& state) {
  const auto use = static_cast<CacheUse>(state.range(0));
  const Image behind = backdrop(), changed = backdrop("$ make -j4 && ./run");
  const std::vector<Filter> filters = panelFilters();
  const Rect area(0, 0, kWidth, kHeight);
  Canvas canvas(kWidth, kHeight);
  auto cache = std::make_unique<FilterCache>();
  if (use == kSameBackdrop || use == kOneLineChanged) {
    canvas.drawImage(behind, area);
    canvas.applyFilters(area, filters, 25, cache.get());
  }
  std::vector<double> samples;
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    canvas.drawImage(use == kOneLineChanged && odd ? changed : behind, area);  // opaque: replaces the last result
    if (use == kFreshCache) cache = std::make_unique<FilterCache>();
    const auto t0 = std::chrono::steady_clock::now();
    canvas.applyFilters(area, filters, 25, use == kNoCache ? nullptr : cache.get());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_PanelBackdropFilter)
    ->ArgName("cache")
    ->Arg(kNoCache)
    ->Arg(kFreshCache)
    ->Arg(kSameBackdrop)
    ->Arg(kOneLineChanged)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
