#pragma once
// Whether a debugger (any tracer) is attached to this process: the TracerPid of
// /proc/self/status is not 0.

bool pm_debugger_attached();
