/*
 * Answers both questions from the system's memory counters for this process, queried afresh on
 * each call.
 */
#include <windows.h>
#include <psapi.h>

#include "PeakMemory.h"

namespace velmira::bench {

namespace {
PROCESS_MEMORY_COUNTERS Counters() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // A failed query clears the whole structure, so both figures become 0.
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) counters = {};
    return counters;
}
}  // namespace

int64_t CurrentMemoryBytes() { return static_cast<int64_t>(Counters().WorkingSetSize); }
int64_t PeakMemoryBytes() { return static_cast<int64_t>(Counters().PeakWorkingSetSize); }

}  // namespace velmira::bench
