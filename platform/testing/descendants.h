#pragma once
// Ends every process that descends from this one: the test watch's last act when a test outlives
// its bound or the program is ended early (test_watch.cpp). A test's child that hangs (a death
// test's statement, a process the test forked) would otherwise outlive the test program and keep
// the output pipe it inherited open, so CTest would wait for the whole suite's bound.

namespace kx_test {

// Stops each descendant (so none forks a process the scan has passed), then kills them all with
// SIGKILL. Descendants are found in /proc by their parents; one whose parent ended before (an
// orphan the system adopted) is no longer seen. Safe in a signal handler: system calls only, no
// allocation, no lock; meant to be called once, just before the process ends.
void endDescendants();

}  // namespace kx_test
