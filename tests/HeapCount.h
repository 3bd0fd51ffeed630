// The bytes the program holds through operator new, counted by the test binary's own operator new
// and delete (Windows builds), for tests that bound what an operation allocates.
#pragma once

#include <cstdint>

namespace velmira::test {

// Bytes held through operator new now.
int64_t HeapBytes();
// The most held at any moment since the last ResetHeapPeak (or the start).
int64_t HeapPeakBytes();
void ResetHeapPeak();

}  // namespace velmira::test
