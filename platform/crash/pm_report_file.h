// The crash report files of a folder that several processes share (two copies of the program on
// two displays, a launch while another copy runs). At crash time a report goes to the folder's
// usual name when nothing is there, else to the crashing process's own name, prepared before the
// crash: a report not taken over yet is never replaced. The writer holds a lock on its file from
// before its first byte until it closes it, so a launch can tell a finished report from one
// still being written, and a report whose writer died from one whose writer is at work.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The names a process may write its crash report under, filled before any crash.
struct pm_report_names {
  char usual[4096];
  // This process's own name, with one digit that crash time moves on when the name is taken
  // (a process that went on after a handled crash and crashed again).
  char own[4096];
  size_t own_digit;
};

// Fills `names` with `folder`/`usual_name` and `folder`/<stem>-<random>-0<extension>, `usual_name`
// being "<stem><extension>" (the extension from its last dot). False when a name does not fit.
bool pm_report_names_prepare(pm_report_names* names, const char* folder, const char* usual_name);

// Async-signal-safe, allocation-free. Creates a new report file, the usual name first, then the
// own names; a name where anything is (a file, a link, a FIFO) is never opened. The file is
// locked before its mode lets anyone read it, and stays locked until the descriptor is closed. A
// name that a launch claimed (pm_report_file_claim) between the creation and the lock counts as
// taken: the writer goes on to its next name.
// Answers the descriptor (and in `chosen` the name)
// or -1 with errno set.
int pm_report_file_create(pm_report_names* names, const char** chosen);

// Whether the file at `path` is a report that a live writer is still working on (its lock is held,
// or it has just been created and not yet locked). A missing file, or any other entry, is not.
bool pm_report_file_in_progress(const char* path);

// Claims the report at `path` for the launch that takes it over: answers a descriptor (read-only)
// that holds it until closed, or -1 with errno EWOULDBLOCK when another launch holds it or a writer
// is still at work on it, ENOENT when nothing is there, EINVAL for anything but a regular file, or
// why it could not be opened. Two launches never hold one report together, and a launch killed
// while it holds one lets it go with its descriptors. A file of mode 0 (a writer killed between
// creating and locking it) is claimed too, once no writer can lock it any more. Not for crash time.
int pm_report_file_claim(const char* path);

// Removes the empty report files (named "*<extension>") of `folder` that no writer holds or can
// still take: those a writer killed before its first byte left, with mode 0 when it died before
// its lock. Answers their names. Not for crash time.
std::vector<std::string> pm_report_files_remove_unwritten(const char* folder, const char* extension);
