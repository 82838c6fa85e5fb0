#pragma once
// The descriptor owner lives in platform/exec, below the run loop that owns descriptors too.
#include "platform/exec/unique_fd.h"
