#pragma once

// Counts the heap allocations of a test program, for tests that a path allocates nothing.
// Linking testsupport/CountingAllocator.cpp into a program replaces its global operator new
// and delete; only one such file may be linked into a program.

namespace vork3::testsupport {

// Counting starts from 0 and takes in every thread's allocations until it stops.
void StartCountingAllocations();
// Stops counting and returns the allocations counted since the start.
long StopCountingAllocations();

}  // namespace vork3::testsupport
