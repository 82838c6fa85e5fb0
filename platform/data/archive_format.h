#pragma once
// Internal to the keyed archive: the constants of its byte form, shared by the writer that builds
// the archive's tree (archive.cpp) and the one that writes a record's bytes straight
// (archive_writer.cpp), which must write the same bytes.

#include <cstddef>
#include <cstdint>

namespace platform::archive_format {

inline constexpr std::uint8_t kMagic[4] = {'K', 'X', 'A', 'R'};
inline constexpr std::uint8_t kFormatVersion = 1;

// In the CBOR body, kinds that CBOR (as nlohmann reads it back) cannot tell apart travel as an
// array whose first element is one of these tags. Untagged arrays and maps never occur, so a
// reader always knows what it holds.
enum Tag : std::uint64_t { kTagUInt = 1, kTagDate = 2, kTagArray = 3, kTagDictionary = 4, kTagRecord = 5 };

}  // namespace platform::archive_format
