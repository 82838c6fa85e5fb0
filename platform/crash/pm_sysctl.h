// Machine facts by sysctl name, answered with the truth about this Linux machine (uname,
// sysconf). Unknown names fail with ENOENT. Start-up use only.
#pragma once

#include <cstddef>

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

// Tests can put a provider in front of the built-in names; it returns -2 to fall through.
using pm_sysctl_provider_fn = int (*)(const char* name, void* oldp, size_t* oldlenp);
void pm_sysctl_set_provider(pm_sysctl_provider_fn provider);
