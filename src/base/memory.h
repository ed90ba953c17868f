// The process's allocator, set up for a program that runs for months.
#pragma once

namespace base {

// Sets the C allocator up for a long-running process whose work comes in bursts of
// short-lived threads (a session's pipeline, encoder and transport threads). Once per process;
// later calls do nothing. Call it early, before those threads start.
void TuneAllocatorForLongRun();

// Hands the memory that the allocator holds free back to the system (e.g. after a session
// ended). Costs a walk over the allocator's free lists: call it after a burst, not per
// allocation.
void ReleaseFreeMemory();

// GLib before 2.76 has an allocator of its own for small blocks ("slices") that keeps what
// the threads of a process freed in per-thread magazines and a global cache, and gives little
// of it back: in a host whose sessions come and go with threads of their own that is
// megabytes held for good after the first sessions that overlap. GLib reads G_SLICE only when
// it is loaded, before main, so this re-executes the program (same arguments, same
// descriptors) with G_SLICE=always-malloc when such a GLib is loaded and the variable is not
// set; with GLib 2.76 or later (which always uses malloc), without GLib, or with G_SLICE set
// by the user it does nothing. Call it first thing in main, before any thread starts. Returns
// when no re-execution took place (also when exec failed: the program then runs as it is).
void UseMallocForGLibSlices(char** argv);

}  // namespace base
