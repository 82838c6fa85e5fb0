#pragma once
// The telemetry library's identity record: one constant 97-byte record in its own section
// "__bc_ios" of the executable, so that tools can read the library's name and version from the
// binary without running it. Byte 0 is the record's format (1); then the name, the version and
// the build, each a zero-terminated text padded with zeros to 32 bytes.

#include <cstddef>
#include <string>

struct BCLibraryIdentityRecord {
  unsigned char format;
  char name[32];
  char version[32];
  char build[32];
};
static_assert(sizeof(BCLibraryIdentityRecord) == 97, "the identity record is 97 bytes");

namespace BCLibraryIdentity {

// The record as placed in the section (read through the section's bounds).
const BCLibraryIdentityRecord& record();
// The name and version fields of the record ("beacon.macos", "2.5.1") and its build ("1").
std::string sdkName();
std::string sdkVersion();
std::string sdkBuild();

}  // namespace BCLibraryIdentity
