/*
 * Encodes and decodes the settings' colour data and reads and writes it under a key. Encoding
 * writes the tag, then each component's bit pattern with the most significant byte first. Decoding
 * rebuilds the same bits, so a round trip gives back the exact doubles.
 */
#include "switcher/color_data.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/settings/user_defaults.h"

namespace {
constexpr char kTag[4] = {'R', 'G', 'B', 'A'};
// Four tag bytes plus eight bytes for each of the four components: 36.
constexpr size_t kLength = 4 + 4 * 8;
}  // namespace

platform::Bytes archivedColorData(const platform::Color& color) {
  platform::Bytes out(kTag, kTag + 4);
  for (double c : {color.red, color.green, color.blue, color.alpha}) {
    const uint64_t bits = std::bit_cast<uint64_t>(c);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return out;
}

std::optional<platform::Color> unarchiveColorData(const platform::Bytes& data) {
  if (data.size() != kLength || std::memcmp(data.data(), kTag, 4) != 0) return std::nullopt;
  double c[4];
  for (int i = 0; i < 4; ++i) {
    uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits = (bits << 8) | data[4 + i * 8 + b];
    c[i] = std::bit_cast<double>(bits);
    // One component that is NaN, infinite or outside 0 to 1, such as red 1.5, rejects the whole
    // colour rather than being clamped.
    if (!std::isfinite(c[i]) || c[i] < 0 || c[i] > 1) return std::nullopt;
  }
  return platform::Color{c[0], c[1], c[2], c[3]};
}

std::optional<platform::Color> colorForKey(std::string_view key) {
  const auto data = userDefaults().dataForKey(key);
  if (!data) return std::nullopt;
  return unarchiveColorData(*data);
}

void setColorForKey(const platform::Color& color, std::string_view key) {
  userDefaults().setObject(platform::Value(archivedColorData(color)), key);
}

bool hasDataForKey(std::string_view key) { return userDefaults().dataForKey(key).has_value(); }
