// The Canvas's pixel filters (colour controls and Gaussian blurs over the pixels behind a layer)
// and the cache of their last result.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/desktop/canvas.h"
#include "platform/desktop/canvas_filters.h"
#include "platform/desktop/slice_workers.h"

namespace platform {

using detail::inSlices;

namespace {

// Radii of three box filters whose succession comes close to a Gaussian of the given sigma: the
// box widths are odd and chosen so the summed variance is nearest sigma squared.
std::array<int, 3> boxRadiiForGaussian(double sigma) {
  constexpr int n = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  lower = std::max(lower, 1);
  const int upper = lower + 2;
  const long lowerCount =
      std::lround((12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4));
  std::array<int, 3> radii{};
  for (int i = 0; i < n; ++i) radii[i] = ((i < lowerCount ? lower : upper) - 1) / 2;
  return radii;
}

bool isColorControls(const Filter& f) { return f.name == "CIColorControls"; }
bool isBlur(const Filter& f) { return f.name == "CIGaussianBlur" && f.radius > 0; }

// Buffers a thread keeps between filterings, one per use, so a switch's filtering allocates
// nothing once the first has run: at least n elements, their contents left from before.
enum class Scratch { Area, Line, BlockSums, Block, Reduced, Blended };
template <typename T, Scratch use>
T* scratch(size_t n) {
  thread_local std::vector<T> kept;
  if (kept.size() < n) kept.resize(n);
  return kept.data();
}

// Four floats, one pixel's channels, as one vector: the per-pixel steps below run on all four at
// once (the compiler's vector extension; plain SSE on x86-64, NEON on ARM).
typedef float Pixel4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

inline Pixel4 loadPixel4(const float* p) {
  Pixel4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storePixel4(float* p, Pixel4 v) { std::memcpy(p, &v, sizeof v); }
inline Pixel4 clamp4(Pixel4 v, float lo, float hi) {
  const Pixel4 l = {lo, lo, lo, lo}, h = {hi, hi, hi, hi};
  v = v < l ? l : v;
  return v > h ? h : v;
}
// Two pixels' channels in 16-bit lanes, for sums of bytes that stay below 65536.
typedef uint16_t Lanes8 __attribute__((vector_size(16)));
typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

// The bytes of two pixels as they lie in memory, widened; of one pixel, the other lanes zero.
inline Lanes8 widenedTwo(const unsigned char* p) {
  Bytes8 bytes;
  std::memcpy(&bytes, p, 8);
  return __builtin_convertvector(bytes, Lanes8);
}
inline Lanes8 widenedOne(const unsigned char* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return __builtin_convertvector(std::bit_cast<Bytes8>(uint64_t{word}), Lanes8);
}
// Two 8-byte halves as one vector put together in registers: halves written through memory and
// read back whole would stall the load.
inline Lanes8 joined(const void* low, const void* high) {
  uint64_t lo, hi;
  std::memcpy(&lo, low, 8);
  std::memcpy(&hi, high, 8);
  return std::bit_cast<Lanes8>(Words2{lo, hi});
}

// Saturation, brightness and contrast on `count` un-premultiplied pixels; alpha stays.
void colorControls(const Filter& f, float* p, size_t count) {
  const float saturation = static_cast<float>(f.saturation);
  const float brightness = static_cast<float>(f.brightness) * 255.0f;
  const float contrast = static_cast<float>(f.contrast);
  for (size_t i = 0; i < count; ++i, p += 4) {
    const Pixel4 in = loadPixel4(p);
    const float lum = 0.2125f * in[0] + 0.7154f * in[1] + 0.0721f * in[2];
    Pixel4 v = lum + saturation * (in - lum);
    v += brightness;
    v = (v - 127.5f) * contrast + 127.5f;
    v = clamp4(v, 0.0f, 255.0f);
    v[3] = in[3];
    storePixel4(p, v);
  }
}

// One horizontal box pass over a row, edges clamped (so the border does not darken), by a running
// sum: the cost per pixel does not grow with the radius.
void boxBlurRow(const float* in, float* out, int w, int r) {
  const float scale = 1.0f / static_cast<float>(2 * r + 1);
  float acc[4] = {0, 0, 0, 0};
  for (int k = -r; k <= r; ++k) {
    const float* s = in + std::clamp(k, 0, w - 1) * 4;
    for (int c = 0; c < 4; ++c) acc[c] += s[c];
  }
  for (int x = 0; x < w; ++x) {
    for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c] * scale;
    const float* add = in + std::min(x + r + 1, w - 1) * 4;
    const float* drop = in + std::max(x - r, 0) * 4;
    for (int c = 0; c < 4; ++c) acc[c] += add[c] - drop[c];
  }
}

// The blur's row passes over one row in place; `line` is scratch of the row's length.
void blurRowInPlace(float* row, float* line, int w, const std::array<int, 3>& radii) {
  float* src = row;
  float* dst = line;
  for (int r : radii) {
    if (r <= 0) continue;
    boxBlurRow(src, dst, w, r);
    std::swap(src, dst);
  }
  if (src != row) std::copy(src, src + static_cast<size_t>(w) * 4, row);
}

// A run of rows [begin, end).
struct Rows {
  int begin = 0, end = 0;
  bool empty() const { return begin >= end; }
};

// The column passes' running sums start afresh every this many rows of the area, so a row's
// result depends on the rows within reach of its stretch only and not on everything above it (a
// float sum's rounding carries all it has seen): a stretch filtered again on its own comes out
// bit for bit as when the whole area was filtered. Long enough that restarting costs little.
int restartInterval(const std::vector<int>& columnRadii) {
  int widest = 0;
  for (int r : columnRadii) widest = std::max(widest, r);
  return std::max(8, 2 * (2 * widest + 1));
}

// One vertical box pass over a strip of rows `rowLen` floats wide, keeping one running sum per
// float so rows are read in memory order. The strip holds the rows [rows.begin, rows.end) of an
// area h rows tall, rows.begin a multiple of `every`; the area's edges are clamped, and a row
// whose reach leaves the strip comes out undefined.
void boxBlurColumns(const float* src, float* dst, float* acc, size_t rowLen, Rows rows, int h, int r, int every) {
  const float scale = 1.0f / static_cast<float>(2 * r + 1);
  auto rowAt = [&](int y) {
    const int inStrip = std::clamp(std::clamp(y, 0, h - 1), rows.begin, rows.end - 1);
    return src + static_cast<size_t>(inStrip - rows.begin) * rowLen;
  };
  for (int start = rows.begin; start < rows.end; start += every) {
    std::fill(acc, acc + rowLen, 0.0f);
    for (int k = -r; k <= r; ++k) {
      const float* s = rowAt(start + k);
      for (size_t i = 0; i < rowLen; ++i) acc[i] += s[i];
    }
    for (int y = start; y < std::min(start + every, rows.end); ++y) {
      float* out = dst + static_cast<size_t>(y - rows.begin) * rowLen;
      for (size_t i = 0; i < rowLen; ++i) out[i] = acc[i] * scale;
      const float* add = rowAt(y + r + 1);
      const float* drop = rowAt(y - r);
      for (size_t i = 0; i < rowLen; ++i) acc[i] += add[i] - drop[i];
    }
  }
}

// The column passes run on narrow strips, so the three passes over a strip stay in cache instead
// of streaming the whole area three times.
class ColumnBlur {
 public:
  static constexpr int kStripPixels = 16;
  // The calling thread's, for strips of the rows `rows` of an area h rows tall.
  static ColumnBlur& forThread(Rows rows, int h) {
    thread_local ColumnBlur kept;
    kept.rows_ = rows;
    kept.h_ = h;
    const size_t floats = size_t(kStripPixels) * 4 * (rows.end - rows.begin);
    if (kept.a_.size() < floats) kept.a_.resize(floats), kept.b_.resize(floats);
    return kept;
  }
  // Blurs the columns [x0, x0 + n) of the w-wide area px (its rows at their place in the area);
  // the result, rows of n pixels from rows.begin on, is what this returns, valid until the next
  // call.
  const float* blur(const float* px, int w, int x0, int n, const std::array<int, 3>& radii, int every) {
    const size_t len = static_cast<size_t>(n) * 4;
    for (int y = rows_.begin; y < rows_.end; ++y) {
      const float* row = px + (static_cast<size_t>(y) * w + x0) * 4;
      std::copy(row, row + len, a_.begin() + static_cast<ptrdiff_t>((y - rows_.begin) * len));
    }
    float* src = a_.data();
    float* dst = b_.data();
    for (int r : radii) {
      if (r <= 0) continue;
      boxBlurColumns(src, dst, acc_.data(), len, rows_, h_, r, every);
      std::swap(src, dst);
    }
    return src;
  }
  // Room for one row of a strip on its way out through the last colour controls.
  float* run() { return run_.data(); }

 private:
  ColumnBlur() : acc_(size_t(kStripPixels) * 4), run_(size_t(kStripPixels) * 4) {}
  Rows rows_;
  int h_ = 0;
  std::vector<float> a_, b_, acc_, run_;
};

// Un-premultiplied floating-point RGBA from Cairo's premultiplied ARGB; a table holds the factor
// for each alpha, so no pixel divides.
void loadPixels(const unsigned char* in, float* out, int count, const std::array<float, 256>& unpremultiply) {
  for (int x = 0; x < count; ++x, in += 4, out += 4) {
    uint32_t v;
    std::memcpy(&v, in, 4);
    const uint32_t a = v >> 24;
    const Int4 channels = {int32_t((v >> 16) & 0xff), int32_t((v >> 8) & 0xff), int32_t(v & 0xff), int32_t(a)};
    const float k = unpremultiply[a];
    const Pixel4 factor = {k, k, k, 1.0f};
    storePixel4(out, __builtin_convertvector(channels, Pixel4) * factor);
  }
}

// Back to premultiplied ARGB, each channel rounded to the nearest byte: after the clamp the value
// is non-negative, so adding a half and truncating rounds as lround does.
void storePixels(const float* in, unsigned char* out, int count) {
  for (int x = 0; x < count; ++x, in += 4, out += 4) {
    const Pixel4 p = loadPixel4(in);
    const float a = std::clamp(p[3], 0.0f, 255.0f);
    const float premultiply = a / 255;
    Pixel4 v = p * premultiply;
    v[3] = a;
    const Int4 bytes = __builtin_convertvector(clamp4(v, 0.0f, 255.0f) + 0.5f, Int4);
    const uint32_t packed =
        (uint32_t(bytes[3]) << 24) | (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | uint32_t(bytes[2]);
    std::memcpy(out, &packed, 4);
  }
}

// Blurs wide enough to hide detail at a coarser grid are computed on one k times coarser and
// scaled back up bilinearly: the cost falls by k squared and the look stays, as the coarse blur
// is narrowed by what the block average and the bilinear scale-up add themselves.
int reductionFor(const std::vector<const Filter*>& steps) {
  double narrowest = 0;
  for (const Filter* f : steps)
    if (isBlur(*f)) narrowest = narrowest == 0 ? f->radius : std::min(narrowest, f->radius);
  return narrowest >= 8 ? 4 : narrowest >= 2 ? 2 : 1;
}

// The sigma on the k-times coarser grid whose result, averaged down and scaled back up, has the
// variance of the requested blur: a k-wide block average adds (k^2 - 1) / 12 and the bilinear
// scale-up (a triangle k wide each way) k^2 / 6.
double reducedSigma(double sigma, int k) {
  const double added = (k * k - 1) / 12.0 + k * k / 6.0;
  return std::sqrt(std::max(sigma * sigma - added, 0.0)) / k;
}

// The filters as they run on one grid: the steps that do something there (a blur whose sigma
// there is 0 does nothing), each blur's sigma, and the radii of all the column passes in order.
struct GridSteps {
  std::vector<const Filter*> steps;
  std::vector<double> sigmas;  // one per step, 0 for colour controls
  std::vector<int> columnRadii;
  int restartEvery = 0;

  GridSteps(const std::vector<const Filter*>& all, const std::function<double(const Filter&)>& sigma) {
    for (const Filter* f : all) {
      const double s = isBlur(*f) ? sigma(*f) : 0;
      if (isBlur(*f) && s <= 0) continue;
      steps.push_back(f);
      sigmas.push_back(s);
      if (isBlur(*f))
        for (int r : boxRadiiForGaussian(s))
          if (r > 0) columnRadii.push_back(r);
    }
    restartEvery = restartInterval(columnRadii);
  }

  // The rows of an area h rows tall whose result may differ when its input differs in `changed`
  // (rows pass on no difference to one another but through the column passes).
  Rows reachedFrom(Rows changed, int h) const {
    for (int r : columnRadii) {
      if (changed.empty()) break;
      Rows reached{h, 0};
      for (int start = 0; start < h; start += restartEvery) {
        const int readFrom = std::max(0, start - r), readTo = std::min(h, start + restartEvery + r);
        if (readFrom < changed.end && changed.begin < readTo)
          reached = {std::min(reached.begin, start), std::min(h, start + restartEvery)};
      }
      changed = reached;
    }
    return changed;
  }
  // The input rows whose filtering gives the rows `wanted` as the whole area's filtering does;
  // they begin where the column passes restart.
  Rows neededFor(Rows wanted, int h) const {
    for (auto r = columnRadii.rbegin(); r != columnRadii.rend(); ++r) {
      wanted.begin -= wanted.begin % restartEvery;
      wanted = {std::max(0, wanted.begin - *r), std::min(h, wanted.end + *r)};
    }
    wanted.begin -= wanted.begin % restartEvery;
    return wanted;
  }
};

// The filters over a w x h area, on the input rows `read` (from neededFor), read a row at a time
// by loadRow (un-premultiplied RGBA floats; called from several threads at once), the rows
// `written` of the result written premultiplied to `out` (rows `stride` bytes apart), in each row
// only the columns of its run. Each row is read, put through the colour controls before the first
// blur and that blur's row passes while it is in cache; the column passes run on narrow strips,
// the last blur's going out through the colour controls after it.
void filterArea(int w, int h, const GridSteps& grid, const std::function<void(int, float*)>& loadRow,
                unsigned char* out, int stride, const std::vector<std::pair<int, int>>& runs, Rows read, Rows written) {
  const std::vector<const Filter*>& steps = grid.steps;
  size_t firstBlur = steps.size(), lastBlur = steps.size();
  for (size_t i = 0; i < steps.size(); ++i)
    if (isBlur(*steps[i])) {
      if (firstBlur == steps.size()) firstBlur = i;
      lastBlur = i;
    }
  auto pixelAt = [&](int x, int y) { return out + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; };
  const size_t rowFloats = static_cast<size_t>(w) * 4;
  float* px = scratch<float, Scratch::Area>(rowFloats * h);
  auto rowAt = [&](int y) { return px + static_cast<size_t>(y) * rowFloats; };
  auto store = [&](int y, const float* row) {
    if (y < written.begin || y >= written.end) return;
    const auto [a, b] = runs[static_cast<size_t>(y)];
    storePixels(row + static_cast<size_t>(a) * 4, pixelAt(a, y), b - a);
  };
  const int readRows = read.end - read.begin;
  const std::array<int, 3> firstRadii =
      firstBlur < steps.size() ? boxRadiiForGaussian(grid.sigmas[firstBlur]) : std::array<int, 3>{};
  inSlices(readRows, static_cast<size_t>(w), [&](int y0, int y1) {
    float* line = scratch<float, Scratch::Line>(rowFloats);
    for (int y = read.begin + y0; y < read.begin + y1; ++y) {
      loadRow(y, rowAt(y));
      for (size_t i = 0; i < firstBlur; ++i) colorControls(*steps[i], rowAt(y), static_cast<size_t>(w));
      if (firstBlur < steps.size()) blurRowInPlace(rowAt(y), line, w, firstRadii);
      if (firstBlur == steps.size()) store(y, rowAt(y));
    }
  });
  if (firstBlur == steps.size()) return;
  const int strips = (w + ColumnBlur::kStripPixels - 1) / ColumnBlur::kStripPixels;
  for (size_t i = firstBlur; i <= lastBlur; ++i) {
    const Filter& f = *steps[i];
    if (!isBlur(f)) {
      inSlices(readRows, static_cast<size_t>(w),
               [&](int y0, int y1) { colorControls(f, rowAt(read.begin + y0), static_cast<size_t>(w) * (y1 - y0)); });
      continue;
    }
    const std::array<int, 3> radii = boxRadiiForGaussian(grid.sigmas[i]);
    if (i != firstBlur)
      inSlices(readRows, static_cast<size_t>(w), [&](int y0, int y1) {
        float* line = scratch<float, Scratch::Line>(rowFloats);
        for (int y = read.begin + y0; y < read.begin + y1; ++y) blurRowInPlace(rowAt(y), line, w, radii);
      });
    inSlices(strips, static_cast<size_t>(ColumnBlur::kStripPixels) * readRows, [&](int s0, int s1) {
      ColumnBlur& columns = ColumnBlur::forThread(read, h);
      float* run = columns.run();
      for (int sx = s0 * ColumnBlur::kStripPixels; sx < std::min(w, s1 * ColumnBlur::kStripPixels);
           sx += ColumnBlur::kStripPixels) {
        const int n = std::min(ColumnBlur::kStripPixels, w - sx);
        const float* strip = columns.blur(px, w, sx, n, radii, grid.restartEvery);
        auto stripRow = [&](int y) { return strip + static_cast<size_t>(y - read.begin) * n * 4; };
        if (i != lastBlur) {
          for (int y = read.begin; y < read.end; ++y)
            std::copy(stripRow(y), stripRow(y) + static_cast<size_t>(n) * 4, rowAt(y) + static_cast<size_t>(sx) * 4);
          continue;
        }
        for (int y = std::max(read.begin, written.begin); y < std::min(read.end, written.end); ++y) {
          const int a = std::max(runs[static_cast<size_t>(y)].first, sx);
          const int b = std::min(runs[static_cast<size_t>(y)].second, sx + n);
          if (a >= b) continue;
          std::copy(stripRow(y) + (a - sx) * 4, stripRow(y) + (b - sx) * 4, run);
          for (size_t k = lastBlur + 1; k < steps.size(); ++k)
            colorControls(*steps[k], run, static_cast<size_t>(b - a));
          storePixels(run, pixelAt(a, y), b - a);
        }
      }
    });
  }
}

// One row of the k-times coarser grid over a w x h area of premultiplied pixels (rows `stride`
// bytes apart): each k x k block averaged as the full-resolution filters see the pixels, colour
// un-premultiplied and alpha each on their own; a block the area's edge cuts averages the pixels
// it has. A block of opaque pixels (a screen's, always) averages its bytes as they are.
void reduceRow(const unsigned char* data, int stride, int w, int h, int k, int ry, float* out,
               const std::array<float, 256>& unpremultiply) {
  const int rw = (w + k - 1) / k;
  Lanes8* sums = scratch<Lanes8, Scratch::BlockSums>(static_cast<size_t>(rw));
  std::fill(sums, sums + rw, Lanes8{});
  const int y0 = ry * k, y1 = std::min(y0 + k, h);
  for (int y = y0; y < y1; ++y) {
    const unsigned char* row = data + static_cast<size_t>(y) * stride;
    for (int rx = 0; rx < rw; ++rx) {
      Lanes8 block{};  // two pixels at a time, in memory order; reordered once per block below
      int x = rx * k;
      const int end = std::min(x + k, w);
      for (; x + 1 < end; x += 2) block += widenedTwo(row + x * 4);
      if (x < end) block += widenedOne(row + x * 4);
      sums[rx] += block;
    }
  }
  for (int rx = 0; rx < rw; ++rx, out += 4) {
    // A pixel is a native-endian ARGB word: B, G, R, A in memory on a little-endian machine.
    const Lanes8 lanes = sums[rx];
    const Int4 inMemory = {lanes[0] + lanes[4], lanes[1] + lanes[5], lanes[2] + lanes[6], lanes[3] + lanes[7]};
    const Int4 sum = std::endian::native == std::endian::little
                         ? Int4{inMemory[2], inMemory[1], inMemory[0], inMemory[3]}
                         : Int4{inMemory[1], inMemory[2], inMemory[3], inMemory[0]};
    const int x0 = rx * k, x1 = std::min(x0 + k, w);
    const int count = (y1 - y0) * (x1 - x0);
    if (sum[3] == 255 * count) {
      // Whole blocks count a power of two pixels, by whose inverse a product is the quotient.
      const Pixel4 v = __builtin_convertvector(sum, Pixel4);
      const bool powerOfTwo = (count & (count - 1)) == 0;
      storePixel4(out, powerOfTwo ? v * (1.0f / static_cast<float>(count)) : v / static_cast<float>(count));
      continue;
    }
    Pixel4 total = {0, 0, 0, 0};
    float* row = scratch<float, Scratch::Block>(static_cast<size_t>(k) * 4);
    for (int y = y0; y < y1; ++y) {
      loadPixels(data + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4, row, x1 - x0, unpremultiply);
      for (int x = 0; x < x1 - x0; ++x) total += loadPixel4(row + static_cast<size_t>(x) * 4);
    }
    storePixel4(out, total / static_cast<float>(count));
  }
}

// The w x h pixels at `from` (rows fromStride bytes apart) copied to `to` (rows toStride apart),
// or compared with them. On one thread: copies run at the memory's speed, which more threads do
// not raise by enough to pay for waking them.
void copyRows(const unsigned char* from, size_t fromStride, unsigned char* to, size_t toStride, int w, int h) {
  for (int y = 0; y < h; ++y) std::memcpy(to + y * toStride, from + y * fromStride, static_cast<size_t>(w) * 4);
}
// The first and one past the last row in which the w x h pixels at a and b differ; both 0 when
// none does.
std::pair<int, int> differingRows(const unsigned char* a, size_t aStride, const unsigned char* b, size_t bStride, int w,
                                  int h) {
  auto differs = [&](int y) { return std::memcmp(a + y * aStride, b + y * bStride, static_cast<size_t>(w) * 4) != 0; };
  int first = 0;
  while (first < h && !differs(first)) ++first;
  if (first == h) return {0, 0};
  int end = h;
  while (!differs(end - 1)) --end;
  return {first, end};
}

// Cairo's own scale-up, for reductions the one here does not do: `small` painted k times larger
// over the pixels each row's run covers; the rows with the same run make one rectangle of the
// clip, pixel-aligned, so no edge blends. Straight onto the surface's pixels, whatever the drawing
// state of the canvas (clip, a transparency layer) is.
void scaleUpWithCairo(cairo_surface_t* small, int k, cairo_surface_t* surface, int left, int top, int h,
                      const std::vector<std::pair<int, int>>& runs) {
  cairo_t* cr = cairo_create(surface);
  cairo_new_path(cr);
  for (int y = 0; y < h;) {
    int end = y + 1;
    while (end < h && runs[static_cast<size_t>(end)] == runs[static_cast<size_t>(y)]) ++end;
    const auto [a, b] = runs[static_cast<size_t>(y)];
    if (b > a) cairo_rectangle(cr, left + a, top + y, b - a, end - y);
    y = end;
  }
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, k, k);
  cairo_set_source_surface(cr, small, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
}

// Where pixel x of a row or column falls on the k-times coarser grid `size` pixels long (counted
// as scaleUpBilinear describes): the coarse pixels before and after it, the weight of the second.
struct BilinearTap {
  int first, second, weight;
};
BilinearTap bilinearTap(int x, int size, int k) {
  const int span = 2 * k;
  const int p = 2 * x + 1 - k;
  const int j = p >= 0 ? p / span : -((-p + span - 1) / span);
  return {std::clamp(j, 0, size - 1), std::clamp(j + 1, 0, size - 1), p - j * span};
}

}  // namespace

namespace detail {

// Positions are counted in 2k-ths of a coarse pixel, where all of them fall: the centre of pixel x,
// x + 1/2, lies at (x + 1/2) / k on the coarse grid, 2x + 1 - k past the centre of coarse pixel 0.
// Its value is the blend of the two coarse pixels around it, each weighted by its nearness;
// beyond the first and last centres both are the edge pixel. Integer weights, rounded once: a
// row's blend stays below 2k * 255 and the whole below 4k^2 * 255, so two pixels' channels fit
// one vector of 16-bit lanes.
void scaleUpBilinear(const unsigned char* small, int smallStride, int sw, int sh, int k, unsigned char* out,
                     int outStride, int w, int h, const std::vector<std::pair<int, int>>& runs, unsigned char* copy,
                     int firstRow, int endRow) {
  endRow = std::min(endRow, h);
  const int span = 2 * k;
  const int shift = k == 2 ? 4 : 6;  // log2 of span squared
  const uint16_t half = static_cast<uint16_t>(1 << (shift - 1));
  using Tap = BilinearTap;
  auto tap = [k](int x, int size) { return bilinearTap(x, size, k); };
  // Each column's two coarse pixels and their weights, one per channel, so two neighbouring
  // columns' weights are one load.
  std::vector<Tap> columns(static_cast<size_t>(w));
  std::vector<uint16_t> firstWeights(static_cast<size_t>(w) * 4 + 4), secondWeights(firstWeights.size());
  for (int x = 0; x < w; ++x) {
    const Tap t = columns[static_cast<size_t>(x)] = tap(x, sw);
    std::fill_n(&firstWeights[static_cast<size_t>(x) * 4], 4, static_cast<uint16_t>(span - t.weight));
    std::fill_n(&secondWeights[static_cast<size_t>(x) * 4], 4, static_cast<uint16_t>(t.weight));
  }
  inSlices(endRow - firstRow, static_cast<size_t>(w), [&](int y0, int y1) {
    uint16_t* blended = scratch<uint16_t, Scratch::Blended>(static_cast<size_t>(sw) * 4 + 4);
    for (int y = firstRow + y0; y < firstRow + y1; ++y) {
      unsigned char* row = out + static_cast<size_t>(y) * outStride;
      const auto [a, b] = runs[static_cast<size_t>(y)];
      if (a < b) {
        const Tap t = tap(y, sh);
        const unsigned char* above = small + static_cast<size_t>(t.first) * smallStride;
        const unsigned char* below = small + static_cast<size_t>(t.second) * smallStride;
        const uint16_t weightAbove = static_cast<uint16_t>(span - t.weight),
                       weightBelow = static_cast<uint16_t>(t.weight);
        const int from = columns[static_cast<size_t>(a)].first, to = columns[static_cast<size_t>(b - 1)].second;
        int j = from;
        for (; j < to; j += 2) {
          const Lanes8 v = weightAbove * widenedTwo(above + j * 4) + weightBelow * widenedTwo(below + j * 4);
          std::memcpy(blended + static_cast<size_t>(j) * 4, &v, 16);
        }
        if (j == to) {  // the last pixel alone, as the row may end there
          for (int c = 0; c < 4; ++c)
            blended[static_cast<size_t>(j) * 4 + c] =
                static_cast<uint16_t>(weightAbove * above[j * 4 + c] + weightBelow * below[j * 4 + c]);
        }
        int x = a;
        for (; x < b; x += 2) {
          const Tap& c = columns[static_cast<size_t>(x)];
          const Tap& d = columns[static_cast<size_t>(std::min(x + 1, b - 1))];
          const Lanes8 v =
              (joined(&firstWeights[static_cast<size_t>(x) * 4], &firstWeights[static_cast<size_t>(x) * 4 + 4]) *
                   joined(blended + c.first * 4, blended + d.first * 4) +
               joined(&secondWeights[static_cast<size_t>(x) * 4], &secondWeights[static_cast<size_t>(x) * 4 + 4]) *
                   joined(blended + c.second * 4, blended + d.second * 4) +
               half) >>
              shift;
          const Bytes8 pixels = __builtin_convertvector(v, Bytes8);
          if (x + 1 < b)
            std::memcpy(row + static_cast<size_t>(x) * 4, &pixels, 8);
          else
            std::memcpy(row + static_cast<size_t>(x) * 4, &pixels, 4);
        }
      }
      if (copy) std::memcpy(copy + static_cast<size_t>(y) * w * 4, row, static_cast<size_t>(w) * 4);
    }
  });
}

}  // namespace detail

struct FilterCache::Entry {
  int left = 0, top = 0, width = 0, height = 0;
  double cornerRadius = 0;
  std::vector<Filter> filters;
  // The area's rows, packed; each filtering overwrites all of them, so they are never cleared.
  std::unique_ptr<unsigned char[]> before, after;

  bool sameFiltering(int l, int t, int w, int h, double radius, const std::vector<Filter>& fs) const {
    auto same = [](const Filter& a, const Filter& b) {
      return a.name == b.name && a.saturation == b.saturation && a.brightness == b.brightness &&
             a.contrast == b.contrast && a.radius == b.radius;
    };
    return l == left && t == top && w == width && h == height && radius == cornerRadius &&
           fs.size() == filters.size() && std::equal(fs.begin(), fs.end(), filters.begin(), same);
  }
  // Taken for another filtering; the copies' memory is kept when the size stays.
  void retake(int l, int t, int w, int h, double radius, const std::vector<Filter>& fs) {
    if (!before || w != width || h != height) {
      const size_t bytes = static_cast<size_t>(w) * h * 4;
      before = std::make_unique_for_overwrite<unsigned char[]>(bytes);
      after = std::make_unique_for_overwrite<unsigned char[]>(bytes);
    }
    left = l, top = t, width = w, height = h, cornerRadius = radius, filters = fs;
  }
};

FilterCache::FilterCache() = default;
FilterCache::~FilterCache() = default;

void Canvas::applyFilters(const Rect& r, const std::vector<Filter>& filters, double cornerRadius, FilterCache* cache) {
  // The rectangle in device pixels.
  double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  cairo_user_to_device(cr_, &x0, &y0);
  cairo_user_to_device(cr_, &x1, &y1);
  const int left = std::clamp(static_cast<int>(std::floor(std::min(x0, x1))), 0, width_);
  const int right = std::clamp(static_cast<int>(std::ceil(std::max(x0, x1))), 0, width_);
  const int top = std::clamp(static_cast<int>(std::floor(std::min(y0, y1))), 0, height_);
  const int bottom = std::clamp(static_cast<int>(std::ceil(std::max(y0, y1))), 0, height_);
  const int w = right - left, h = bottom - top;
  if (w <= 0 || h <= 0 || !ok()) return;  // a failed surface has no pixels to filter

  std::vector<const Filter*> steps;
  for (const Filter& f : filters)
    if (isColorControls(f) || isBlur(f)) steps.push_back(&f);
  if (steps.empty()) return;

  // With a corner radius only the pixels whose centres lie inside the rounded rectangle change:
  // one run of columns per row, as the shape is convex.
  const double fx0 = std::min(x0, x1), fx1 = std::max(x0, x1);
  const double fy0 = std::min(y0, y1), fy1 = std::max(y0, y1);
  const double rad = std::min({cornerRadius, (fx1 - fx0) / 2, (fy1 - fy0) / 2});
  auto inside = [&](double cx, double cy) {
    if (rad <= 0) return true;
    const double nx = std::clamp(cx, fx0 + rad, fx1 - rad), ny = std::clamp(cy, fy0 + rad, fy1 - rad);
    return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= rad * rad;
  };
  std::vector<std::pair<int, int>> runs(static_cast<size_t>(h));  // [first, last) column per row
  for (int y = 0; y < h; ++y) {
    const double cy = top + y + 0.5;
    int a = 0, b = w;
    while (a < b && !inside(left + a + 0.5, cy)) ++a;
    while (b > a && !inside(left + b - 0.5, cy)) --b;
    runs[static_cast<size_t>(y)] = {a, b};
  }

  cairo_surface_flush(surface_);
  unsigned char* data = cairo_image_surface_get_data(surface_);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface_));
  unsigned char* area = data + static_cast<size_t>(top) * stride + static_cast<size_t>(left) * 4;
  if (!cache) return applyFilterSteps(steps, runs, left, top, w, h, nullptr, nullptr, 0, h);
  // The pixels as they were and as they become are kept while they pass through anyway; of the
  // same filtering of the same area, only the rows that changed (a terminal's line, a clock) and
  // those within the blurs' reach of them are filtered again.
  auto& entry = cache->entry_;
  const size_t packed = static_cast<size_t>(w) * 4;
  if (entry && entry->sameFiltering(left, top, w, h, cornerRadius, filters)) {
    const auto [first, end] = differingRows(area, stride, entry->before.get(), packed, w, h);
    if (first == end) {
      copyRows(entry->after.get(), packed, area, stride, w, h);
      cairo_surface_mark_dirty(surface_);
      return;
    }
    return applyFilterSteps(steps, runs, left, top, w, h, entry->before.get(), entry->after.get(), first, end);
  }
  if (!entry) entry = std::make_unique<FilterCache::Entry>();
  entry->retake(left, top, w, h, cornerRadius, filters);
  applyFilterSteps(steps, runs, left, top, w, h, entry->before.get(), entry->after.get(), 0, h);
}

void Canvas::applyFilterSteps(const std::vector<const Filter*>& steps, const std::vector<std::pair<int, int>>& runs,
                              int left, int top, int w, int h, unsigned char* before, unsigned char* after,
                              int firstChanged, int endChanged) {
  unsigned char* data = cairo_image_surface_get_data(surface_);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface_));
  unsigned char* area = data + static_cast<size_t>(top) * stride + static_cast<size_t>(left) * 4;
  const size_t packed = static_cast<size_t>(w) * 4;
  const int k = reductionFor(steps);
  // Cairo's scale-up is not done by rows: with it, all of the area is filtered.
  if (k != 1 && k != 2 && k != 4) firstChanged = 0, endChanged = h;
  // Filtering only some rows takes the others from the last filtering, whose input and result
  // `before` and `after` hold.
  const bool someRows = firstChanged > 0 || endChanged < h;
  if (someRows)
    copyRows(area + firstChanged * stride, stride, before + firstChanged * packed, packed, w,
             endChanged - firstChanged);
  // The rows [y0, y1) kept as they were, just before they are first read.
  auto keep = [&](int y0, int y1) {
    if (before && !someRows)
      for (int y = y0; y < y1; ++y) std::memcpy(before + y * packed, area + y * stride, packed);
  };
  // The rows outside `written` as the last filtering left them, the ones in it kept.
  auto finish = [&](Rows written, bool keptWritten) {
    if (after) {
      if (!keptWritten)
        copyRows(area + written.begin * stride, stride, after + written.begin * packed, packed, w,
                 written.end - written.begin);
      copyRows(after, packed, area, stride, w, written.begin);
      copyRows(after + written.end * packed, packed, area + written.end * stride, stride, w, h - written.end);
    }
    cairo_surface_mark_dirty(surface_);
  };
  std::array<float, 256> unpremultiply{};
  for (int a = 1; a < 256; ++a) unpremultiply[static_cast<size_t>(a)] = 255.0f / static_cast<float>(a);
  if (k == 1) {
    const GridSteps grid(steps, [](const Filter& f) { return f.radius; });
    const Rows written = grid.reachedFrom({firstChanged, endChanged}, h);
    filterArea(
        w, h, grid,
        [&](int y, float* row) {
          keep(y, y + 1);
          loadPixels(area + y * stride, row, w, unpremultiply);
        },
        area, static_cast<int>(stride), runs, grid.neededFor(written, h), written);
    return finish(written, false);
  }

  // On the coarser grid, into a picture of its own, scaled back up bilinearly (edges padded, as
  // the blur clamps them) over the pixels each row's run covers.
  const int rw = (w + k - 1) / k, rh = (h + k - 1) / k;
  const int smallStride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, rw);
  unsigned char* small = scratch<unsigned char, Scratch::Reduced>(static_cast<size_t>(smallStride) * rh);
  const GridSteps grid(steps, [k](const Filter& f) { return reducedSigma(f.radius, k); });
  const Rows reached = grid.reachedFrom({firstChanged / k, (endChanged + k - 1) / k}, rh);
  // The rows of the area that blend a coarse row reached, and the coarse rows they blend.
  Rows written{h, 0};
  for (int y = 0; y < h; ++y) {
    const BilinearTap t = bilinearTap(y, rh, k);
    if ((t.first >= reached.begin && t.first < reached.end) || (t.second >= reached.begin && t.second < reached.end))
      written = {std::min(written.begin, y), y + 1};
  }
  if (written.empty()) return finish({0, 0}, true);
  const Rows blended{bilinearTap(written.begin, rh, k).first, bilinearTap(written.end - 1, rh, k).second + 1};
  filterArea(
      rw, rh, grid,
      [&](int y, float* row) {
        keep(y * k, std::min(y * k + k, h));
        reduceRow(area, static_cast<int>(stride), w, h, k, y, row, unpremultiply);
      },
      small, smallStride, std::vector<std::pair<int, int>>(static_cast<size_t>(rh), {0, rw}),
      grid.neededFor(blended, rh), blended);
  if (k == 2 || k == 4) {
    detail::scaleUpBilinear(small, smallStride, rw, rh, k, area, static_cast<int>(stride), w, h, runs, after,
                            written.begin, written.end);
    return finish(written, true);
  }
  cairo_surface_t* picture = cairo_image_surface_create_for_data(small, CAIRO_FORMAT_ARGB32, rw, rh, smallStride);
  if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) scaleUpWithCairo(picture, k, surface_, left, top, h, runs);
  cairo_surface_destroy(picture);
  cairo_surface_flush(surface_);
  finish({0, h}, false);
}

}  // namespace platform
