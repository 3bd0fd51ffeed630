// Replaces the global operator new and delete of the test binary; every other form of them
// (arrays, sized, nothrow) comes down to these two in the runtime. Aligned forms are left alone.
#include "HeapCount.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmira::test {
namespace {

std::atomic<int64_t> gHeld{0};
std::atomic<int64_t> gPeak{0};

void Held(int64_t change) {
    const int64_t now = gHeld.fetch_add(change, std::memory_order_relaxed) + change;
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

int64_t HeapBytes() { return gHeld.load(); }
int64_t HeapPeakBytes() { return gPeak.load(); }
void ResetHeapPeak() { gPeak.store(gHeld.load()); }

}  // namespace velmira::test

void* operator new(std::size_t bytes) {
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) throw std::bad_alloc();
    velmira::test::Held(static_cast<int64_t>(_msize(block)));
    return block;
}

void operator delete(void* block) noexcept {
    if (!block) return;
    velmira::test::Held(-static_cast<int64_t>(_msize(block)));
    std::free(block);
}
