// The process's memory as the system counts it, for benchmarks that report memory.
#pragma once

#include <cstdint>

namespace velmira::bench {

// Bytes of the process now in memory (resident set, working set), and the most it has had.
int64_t CurrentMemoryBytes();
int64_t PeakMemoryBytes();

}  // namespace velmira::bench
