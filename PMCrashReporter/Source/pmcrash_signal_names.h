// Names of signals and signal codes for crash reports, from this platform's own numbers.
#pragma once

// The signal's name ("SIGSEGV"), or null when it has none here.
const char* BCpmcrash_async_signal_signame(int signo);
// The name of a signal's code ("SEGV_MAPERR"), or null. Codes that any signal can carry (sent by
// kill, tgkill, sigqueue, the kernel) are named for every signal.
const char* BCpmcrash_async_signal_sigcode(int signo, int code);
