#include "Beacon/Internals/Model/BCLibraryIdentity.h"

#include <cstring>

// The record is kept even though nothing refers to it by name: the section is how readers of the
// binary find it.
__attribute__((section("__bc_ios"), used))
const BCLibraryIdentityRecord kBCLibraryIdentity = {1, "beacon.macos", "2.5.1", "1"};

// The linker marks the bounds of every section whose name is a C identifier.
extern "C" const unsigned char __start___bc_ios[];  // NOLINT(bugprone-reserved-identifier)
extern "C" const unsigned char __stop___bc_ios[];   // NOLINT(bugprone-reserved-identifier)

namespace BCLibraryIdentity {
namespace {

std::string field(const char (&text)[32]) { return std::string(text, strnlen(text, sizeof text)); }

}  // namespace

const BCLibraryIdentityRecord& record() {
  // The section holds this one record; reading it through the section bounds reads what a tool
  // inspecting the binary sees.
  if (static_cast<size_t>(__stop___bc_ios - __start___bc_ios) >= sizeof(BCLibraryIdentityRecord))
    return *reinterpret_cast<const BCLibraryIdentityRecord*>(__start___bc_ios);
  return kBCLibraryIdentity;
}

std::string sdkName() { return field(record().name); }
std::string sdkVersion() { return field(record().version); }
std::string sdkBuild() { return field(record().build); }

}  // namespace BCLibraryIdentity
