// The filters' own bilinear scale-up against Cairo painting the same picture scaled up with its
// bilinear filter and padded edges, the way the filters painted it before.
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/canvas.h"
#include "platform/desktop/canvas_filters.h"
#include "platform/desktop/image.h"

namespace {

using Runs = std::vector<std::pair<int, int>>;

// An ARGB32 surface of random premultiplied pixels: any alpha, each colour channel at most it.
cairo_surface_t* randomPicture(int w, int h, unsigned seed) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  std::mt19937 random(seed);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t a = random() % 4 == 0 ? 255 : random() % 256;  // opaque ones as a screen has
      const uint32_t r = random() % (a + 1), g = random() % (a + 1), b = random() % (a + 1);
      const uint32_t pixel = (a << 24) | (r << 16) | (g << 8) | b;
      std::memcpy(data + y * stride + x * 4, &pixel, 4);
    }
  cairo_surface_mark_dirty(s);
  return s;
}

cairo_surface_t* filled(int w, int h, uint32_t pixel) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(data + y * cairo_image_surface_get_stride(s) + x * 4, &pixel, 4);
  cairo_surface_mark_dirty(s);
  return s;
}

// Cairo's painting of `small` k times larger at (left, top), only over each row's run.
void paintWithCairo(cairo_surface_t* small, int k, cairo_surface_t* onto, int left, int top, const Runs& runs) {
  cairo_t* cr = cairo_create(onto);
  for (int y = 0; y < static_cast<int>(runs.size()); ++y)
    if (runs[y].second > runs[y].first)
      cairo_rectangle(cr, left + runs[y].first, top + y, runs[y].second - runs[y].first, 1);
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, k, k);
  cairo_set_source_surface(cr, small, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(onto);
}

TEST(CanvasFiltersTest, ScaleUpIsCairosBilinearWithPaddedEdges) {
  struct Case {
    int sw, sh, k, w, h;
    bool rounded;  // runs cut like a rounded rectangle's, else whole rows
  };
  const Case cases[] = {
      {8, 6, 2, 16, 12, false},  // whole blocks
      {7, 5, 2, 13, 9, false},   // the last column and row of blocks cut in half
      {1, 1, 2, 2, 2, false},    // a single pixel: all edge
      {2, 3, 2, 3, 6, true},    {9, 4, 4, 36, 16, false},
      {5, 3, 4, 17, 11, true},                                   // odd sizes, blocks cut to one pixel
      {4, 4, 4, 14, 15, true},  {670, 134, 2, 1340, 268, true},  // the switcher panel's backdrop
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k) + ", " + std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " +
                 std::to_string(c.w) + "x" + std::to_string(c.h));
    cairo_surface_t* small = randomPicture(c.sw, c.sh, seed++);
    Runs runs(static_cast<size_t>(c.h), {0, c.w});
    if (c.rounded)
      for (int y = 0; y < c.h; ++y) {
        const int inset = std::max(0, 3 - std::min(y, c.h - 1 - y));
        runs[y] = {std::min(inset, c.w), std::max(c.w - inset, std::min(inset, c.w))};
      }
    // Inside a larger picture, so rows are further apart than the area is wide; the pixels around
    // and outside the runs keep their colour.
    const uint32_t untouched = 0x80402010;
    const int left = 3, top = 2, width = c.w + 5, height = c.h + 3;
    cairo_surface_t* expected = filled(width, height, untouched);
    paintWithCairo(small, c.k, expected, left, top, runs);
    cairo_surface_t* actual = filled(width, height, untouched);
    cairo_surface_flush(small);
    const int stride = cairo_image_surface_get_stride(actual);
    unsigned char* area = cairo_image_surface_get_data(actual) + top * stride + left * 4;
    std::vector<unsigned char> copy(static_cast<size_t>(c.w) * c.h * 4);
    platform::detail::scaleUpBilinear(cairo_image_surface_get_data(small), cairo_image_surface_get_stride(small), c.sw,
                                      c.sh, c.k, area, stride, c.w, c.h, runs, copy.data());

    int largest = 0, changedOutside = 0, wrongCopies = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int channel = 0; channel < 4; ++channel) {
          const int at = y * stride + x * 4 + channel;
          const int d = std::abs(cairo_image_surface_get_data(expected)[at] - cairo_image_surface_get_data(actual)[at]);
          const bool outside = x < left || y < top || x >= left + c.w || y >= top + c.h;
          const bool inRun = !outside && x - left >= runs[y - top].first && x - left < runs[y - top].second;
          if (inRun)
            largest = std::max(largest, d);
          else if (d != 0)
            ++changedOutside;
          if (!outside && copy[(static_cast<size_t>(y - top) * c.w + (x - left)) * 4 + channel] !=
                              cairo_image_surface_get_data(actual)[at])
            ++wrongCopies;
        }
    EXPECT_LE(largest, 1);  // one level of 255 at most, from rounding
    EXPECT_EQ(changedOutside, 0);
    EXPECT_EQ(wrongCopies, 0);
    cairo_surface_destroy(small);
    cairo_surface_destroy(expected);
    cairo_surface_destroy(actual);
  }
}

// A backdrop of gradients and translucent windows (`shift` moves the windows) under the panel's
// filters with a blur of the given radius, inside rounded corners; the whole picture's bytes.
std::vector<unsigned char> filteredBackdrop(double radius, platform::FilterCache* cache, double shift = 0) {
  using platform::Canvas, platform::Color, platform::Filter, platform::Rect;
  const int w = 420, h = 160;
  Canvas c(w, h);
  c.drawLinearGradient({{0, Color{0.1, 0.2, 0.5, 1}}, {1, Color{0.9, 0.6, 0.2, 1}}}, {0, 0}, {double(w), double(h)});
  for (int i = 0; i < 12; ++i)
    c.fillRoundedRect(Rect(i * 35.0 + shift, (i % 4) * 30.0, 30, 60), 6, 6, Color{1, 1, 1, 0.7});
  Filter controls{"CIColorControls"};
  controls.saturation = 2;
  Filter blur{"CIGaussianBlur"};
  blur.radius = radius;
  c.applyFilters(Rect(5, 5, w - 10, h - 10), {controls, blur}, 20, cache);
  const platform::Image picture = c.snapshot();
  cairo_surface_t* s = picture.surface();
  const unsigned char* data = cairo_image_surface_get_data(s);
  return std::vector<unsigned char>(data, data + static_cast<size_t>(cairo_image_surface_get_stride(s)) * h);
}

// The filters keep threads and buffers between calls; canvases filtered on several threads at
// once still each come out as when filtered alone, at every reduction (none, 2 and 4).
TEST(CanvasFiltersTest, FilteringOnSeveralThreadsAtOnceGivesWhatFilteringAloneGives) {
  const double radii[] = {1, 2, 9};
  std::vector<std::vector<unsigned char>> alone;
  for (double r : radii) alone.push_back(filteredBackdrop(r, nullptr));
  std::atomic<int> different{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      platform::FilterCache cache;
      for (int round = 0; round < 6; ++round) {
        const size_t which = static_cast<size_t>(t + round) % 3;
        different += filteredBackdrop(radii[which], round % 2 ? &cache : nullptr) != alone[which];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(different.load(), 0);
}

// The copies a cache keeps are never cleared: a new cache filters what it is given, whatever
// another cache filtered before it, and only its own last filtering is reused.
TEST(CanvasFiltersTest, ACacheMadeAfterAnotherIsGoneStartsEmpty) {
  const auto first = filteredBackdrop(2, nullptr), moved = filteredBackdrop(2, nullptr, 7);
  {
    platform::FilterCache gone;
    EXPECT_EQ(filteredBackdrop(2, &gone), first);
  }
  platform::FilterCache next;
  EXPECT_EQ(filteredBackdrop(2, &next, 7), moved);
  EXPECT_EQ(filteredBackdrop(2, &next, 7), moved);  // reused
  EXPECT_EQ(filteredBackdrop(2, &next), first);
}

// Random pixels (any alpha: the filters' own reduction of opaque blocks and of the rest both
// serve) as a picture, with the rows `changed` drawn anew from another seed.
platform::Image noise(int w, int h, unsigned seed, std::vector<std::pair<int, int>> changed = {}) {
  cairo_surface_t* s = randomPicture(w, h, seed);
  cairo_surface_t* other = randomPicture(w, h, seed + 1000);
  const int stride = cairo_image_surface_get_stride(s);
  for (const auto& [first, end] : changed)
    for (int y = first; y < end; ++y)
      std::memcpy(cairo_image_surface_get_data(s) + y * stride, cairo_image_surface_get_data(other) + y * stride,
                  static_cast<size_t>(w) * 4);
  cairo_surface_mark_dirty(s);
  cairo_surface_destroy(other);
  return platform::Image(std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy));
}

// The panel's filters with a blur of the given radius over `picture`, inside rounded corners and
// an inset, through `cache` (none: a filtering of its own); the whole canvas's bytes.
std::vector<unsigned char> filtered(const platform::Image& picture, double radius, platform::FilterCache* cache) {
  using platform::Canvas, platform::Filter, platform::Rect;
  const int w = picture.pixelWidth(), h = picture.pixelHeight();
  Canvas c(w, h);
  c.setPixels(picture);
  Filter controls{"CIColorControls"};
  controls.saturation = 2;
  Filter blur{"CIGaussianBlur"};
  blur.radius = radius;
  Filter afterBlur{"CIColorControls"};
  afterBlur.brightness = 0.05;
  c.applyFilters(Rect(3, 2, w - 7, h - 5), {controls, blur, afterBlur}, 9, cache);
  const platform::Image out = c.snapshot();
  cairo_surface_t* s = out.surface();
  const unsigned char* data = cairo_image_surface_get_data(s);
  return std::vector<unsigned char>(data, data + static_cast<size_t>(cairo_image_surface_get_stride(s)) * h);
}

// A cache filters again only the rows that changed since its last filtering and those within the
// blurs' reach, and takes the rest from that filtering: the result is bit for bit the filtering of
// the new pixels from scratch, whatever changed, at every reduction (radius 1: none; 2: by 2, as
// the switcher's panel; 9 and 30: by 4, with several and wide passes).
TEST(CanvasFiltersTest, ACacheFilteringOnlyTheChangedRowsGivesWhatFilteringAllGives) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{120, 90}, {61, 203}, {1340, 268}};
  struct Change {
    const char* what;
    std::vector<std::pair<int, int>> rows;  // negative rows count from the bottom, and kAll is the height
  };
  constexpr int kAll = 1 << 20;
  const Change changes[] = {
      {"nothing", {}},
      {"the top row", {{0, 1}}},
      {"a middle row", {{45, 46}}},
      {"the bottom row", {{-1, kAll}}},
      {"a row beside the inset's edge", {{2, 3}}},
      {"a block of rows", {{30, 57}}},
      {"two rows far apart", {{5, 6}, {-9, -8}}},
      {"everything", {{0, kAll}}},
  };
  unsigned seed = 7;
  for (const Size& size : sizes)
    for (double radius : {1.0, 2.0, 9.0, 30.0})
      for (const Change& change : changes) {
        if (size.w > 200 && radius != 2.0) continue;  // the panel's own size with its own blur
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + ", radius " + std::to_string(radius) +
                     ", changed " + change.what);
        std::vector<std::pair<int, int>> rows;
        auto row = [&](int y) { return y < 0 ? y + size.h : std::min(y, size.h); };
        for (const auto& [first, end] : change.rows) rows.emplace_back(row(first), row(end));
        ++seed;
        const platform::Image before = noise(size.w, size.h, seed), after = noise(size.w, size.h, seed, rows);
        platform::FilterCache cache;
        EXPECT_EQ(filtered(before, radius, &cache), filtered(before, radius, nullptr));
        EXPECT_EQ(filtered(after, radius, &cache), filtered(after, radius, nullptr));
        // And back, from what the cache filtered in part.
        EXPECT_EQ(filtered(before, radius, &cache), filtered(before, radius, nullptr));
      }
}

}  // namespace
