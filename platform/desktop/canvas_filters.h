#pragma once
// Internal to the Canvas's filters: the steps tests check on their own.

#include <climits>
#include <utility>
#include <vector>

namespace platform::detail {

// Scales the premultiplied ARGB picture `small` (sw x sh pixels, rows smallStride bytes apart) up
// k times, k 2 or 4, into the w x h pixels at `out` (rows outStride bytes apart; w at most k * sw,
// h at most k * sh), bilinearly with the edges padded, as Cairo paints it with a bilinear filter
// and EXTEND_PAD. Only the rows [firstRow, endRow) are written, and in each row y only the columns
// [runs[y].first, runs[y].second). With `copy`, each finished row of `out`, all w pixels, is
// copied there too (rows w * 4 bytes apart).
void scaleUpBilinear(const unsigned char* small, int smallStride, int sw, int sh, int k, unsigned char* out,
                     int outStride, int w, int h, const std::vector<std::pair<int, int>>& runs,
                     unsigned char* copy = nullptr, int firstRow = 0, int endRow = INT_MAX);

}  // namespace platform::detail
