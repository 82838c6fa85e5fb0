#pragma once
// Internal: which executor Executor::shared() answers.

namespace platform {
class Executor;
namespace detail {
// Installs `executor` (nullptr: the real one) and returns the one installed before.
Executor* installExecutor(Executor* executor);
}  // namespace detail
}  // namespace platform
