#pragma once
// Giving a file or folder a new name without ever replacing what stands at that name, on every
// file system. Local file systems rename without replacing in one step (renameat2 with
// RENAME_NOREPLACE); network and FUSE file systems (NFS, CIFS, sshfs) answer that they cannot.
// There a second hard link does the same for a file, as a link fails on a taken name too, and the
// old name goes. Where links are refused as well, the entry is made anew by a call that fails on a
// taken name (an exclusive create, mkdir, symlink, mknod), its content moved into it, and the old
// entry removed: until then the old entry stays whole, so an interruption loses nothing.

#include <filesystem>

#include "platform/app/unique_fd.h"
#include "platform/data/result.h"

namespace platform {

// Gives `from` the name `to` (on the same file system) unless something stands at `to`: then it
// fails with code EEXIST and `from` stays as it is. The entry itself moves: a symbolic link stays
// a link (its target is never touched), a FIFO is never opened. Other failures carry the system's
// errno as their code.
//
// Where a regular file or a folder had to be made anew, the answer holds the new one open and locked (flock,
// exclusive) from before anyone could read it: a file from before its first byte (it keeps mode 0
// until its content is whole), a folder from right after it is made (EAGAIN when another process
// takes it in that instant; it is then left to that process), with mode 0700 until every entry is
// moved into it (not 0: its owner must be able to write there). Each then gets the old entry's
// mode. Descriptors of the old entry then refer to a file or folder no longer named. Otherwise
// (renamed, linked, or a link or FIFO made anew) the answer holds nothing; descriptors of a renamed
// or linked entry refer to it under its new name.
Result<UniqueFd> nameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
