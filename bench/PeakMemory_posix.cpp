/*
 * Takes the resident set from /proc and its peak from getrusage, both converted to bytes.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "PeakMemory.h"

namespace velmira::bench {

int64_t CurrentMemoryBytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second field counts resident pages; a short read zeroes it, so failure gives 0.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return int64_t{resident} * sysconf(_SC_PAGESIZE);
}

int64_t PeakMemoryBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return int64_t{usage.ru_maxrss} * 1024;  // kilobytes on Linux
}

}  // namespace velmira::bench
