#include "SafeSave.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace velmira {

namespace {

// A name beside fileName that no other writer picks: the target's name, the process's clock
// and a counter.
std::string TemporaryNameFor(const std::string& fileName) {
    static std::atomic<unsigned> counter{0};
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return fileName + ".~" + std::to_string(ticks % 1000000007) + "-" + std::to_string(counter++) + ".tmp";
}

}  // namespace

void SaveFileSafely(const std::string& fileName, const std::function<void(TStream&)>& write) {
    const std::string temporary = TemporaryNameFor(fileName);
    try {
        {
            TFileStream stream(temporary, fmCreate);
            write(stream);
        }
        ReplaceFileWith(temporary, fileName);
    } catch (...) {
        RemoveFileQuietly(temporary);
        throw;
    }
}

}  // namespace velmira
