#pragma once
// Whole-file reads and writes and folder creation with explicit permissions, for the parts that
// keep their own files (telemetry store folder, buffers, reports). Failures come back as a
// platform::Error ready for a log line; nothing here throws.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/data/result.h"
#include "platform/app/unique_fd.h"

namespace platform {

// Errors are platform::Error of kFileErrorDomain: what failed, the path and the system's reason,
// with errno as the code.

// Creates the folder and every missing parent with exactly the given mode, whatever the umask
// (the folders this program makes are its own; a permissive umask must not open them to others).
// An existing folder is success and keeps its mode; an existing non-folder is an error.
Result<void> createDirectories(const std::filesystem::path& folder, mode_t mode = 0700);

// The same for a folder that is this user's alone (settings, the one-copy lock): made with mode
// 0700 when missing; an existing one must be a folder owned by this user and writable by no one
// else, or nothing is made and the error says why. Its parents are not checked.
Result<void> createPrivateDirectories(const std::filesystem::path& folder);
// Why an existing folder cannot serve as a private one ("FOLDER: is owned by user id N, not by
// this user (M)", "... can be written by others (mode 0777)"); nullopt when it can, or when
// nothing is there.
std::optional<std::string> privateFolderProblem(const std::filesystem::path& folder);

// Writes the whole file. Atomically: into a temporary file "<name>.tmp-XXXXXX" in the same folder,
// flushed, then renamed over the target, so readers see the old or the new contents, never a mix;
// the folder is synced after the rename. The file gets `mode` when it is created (an existing file
// keeps its mode when not atomic). Not atomically, only a regular file is written: a symbolic link
// at the name is not followed and a FIFO or device is refused without waiting; a file with other
// names (a hard link) is never written in place: the name is given a new file, named without
// replacing, and the other names keep their content.
// A writer holds a lock on its temporary file until the rename, so temporaries left by a writer
// that died (a kill mid-write) can be told from ones still being written: every atomic write first
// removes the stale temporaries of its own file.
Result<void> writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, bool atomically,
                       mode_t mode = 0600);

// A file just written under a name of its own, still held open (see writeNewFile).
struct NewFile {
  std::filesystem::path path;
  UniqueFd held;
};

// Writes the whole file under a new name in `folder`: into a temporary file as an atomic
// writeFile() does, flushed, then given the first of nameFor(0), nameFor(1), ... (at most `names`
// of them) at which nothing stands. It never replaces anything, not even a file another process
// puts at that name in the same instant, and readers never see it incomplete. The folder is synced
// afterwards. The answer holds the file open, locked with an exclusive flock() from before its
// first byte until the descriptor is closed: another process can tell that the file is someone's
// (a claim that takes such a lock waits or fails). Fails with code EEXIST when every name is taken.
Result<NewFile> writeNewFile(const std::filesystem::path& folder, std::span<const std::uint8_t> bytes,
                             const std::function<std::string(int)>& nameFor, int names, mode_t mode = 0600);

// Removes the temporaries of `file` left by atomic writers that died before their rename; those of
// writers still at work are kept. Answers how many were removed. writeFile() calls it.
int removeStaleTemporaries(const std::filesystem::path& file);

// The whole file, or the error saying why it cannot be read (a missing file fails with code
// ENOENT, so callers can stay quiet about absent files). Opened without blocking: a FIFO or a
// device is refused as "not a regular file" instead of waiting for a writer.
Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& file);

// Why readFile() or readRegularFile() could not hand back a file's bytes.
enum class FileReadProblem {
  None,          // the error did not come from these readers
  Missing,       // nothing at the path (code ENOENT)
  SymbolicLink,  // the path itself is a symbolic link, never followed (code ELOOP)
  NotRegular,    // a folder (code EISDIR), device, FIFO or socket (code ENXIO)
  TooLarge,      // larger than the limit given (code EFBIG)
  Unreadable,    // any other failure to open or read (code: the system's errno)
};

// How readRegularFile() treats a path whose last component is a symbolic link.
enum class FinalLink {
  Refused,   // the file is about to be replaced by its owner (settings): a link is never followed
  Followed,  // a file a person names to be read (a desktop description, an image): links are fine
};

// The whole of a regular file that the caller was handed by name: nothing but a regular file is
// read (a folder, device, FIFO or socket is refused before it is opened, and opening never
// blocks), a file above `maxBytes` is refused, and a final symbolic link is refused unless the
// caller follows it. The error's description names the path and the problem
// ("PATH: is a folder, not a regular file", "PATH: no such file"); readProblem() tells which it was.
Result<std::vector<std::uint8_t>> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                                  FinalLink link = FinalLink::Refused);

// The same for a file the caller holds open (a descriptor it locked, say): read from its start,
// the descriptor left open. `file` names it in errors.
Result<std::vector<std::uint8_t>> readOpenRegularFile(int fd, const std::filesystem::path& file, std::size_t maxBytes);

// Which problem a failed readFile() or readRegularFile() had; None for any other error.
FileReadProblem readProblem(const Error& error);

}  // namespace platform
