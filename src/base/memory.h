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

}  // namespace base
