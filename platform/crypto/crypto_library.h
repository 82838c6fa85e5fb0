#pragma once
// The process's one start of the cryptography library (OpenSSL, also under the HTTP client).

namespace platform {

// Starts the library once, before anything else in the process uses it, and keeps it up until the
// process ends. Every entry point of the platform layer that reaches the library (random bytes,
// digests, ciphers, the HTTP client) calls this first.
//
// By default the library tears itself down in an exit handler registered when it is first used,
// which runs before the destructors of objects made earlier, such as the telemetry's shared
// instance. Threads those destructors end (a queue's worker that made identifiers or sent logs)
// would then outlive the library: what they still run would use a torn-down library, and their
// per-thread state could no longer be released when they end. Left up, the library releases each
// thread's state as the thread ends, whenever that is.
void ensureCryptoLibrary();

}  // namespace platform
