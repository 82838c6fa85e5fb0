// Capture of the calling thread's own registers on Linux x86-64, for walking its stack.
#pragma once

#include "platform/crash/pm_thread_state_x86.h"

extern "C" {
// Stores the caller's general registers as they are at the call: rip is the return address,
// rsp the caller's stack pointer after the return. Implemented in assembly.
void pmcrash_x86_64_capture_registers(pmcrash_x86_thread_state64* out);
}
