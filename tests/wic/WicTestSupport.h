// Helpers of the import filter's tests: where the plug-in and its pictures are, calls through
// the host's wrapper that give a bitmap, a count of the local-memory blocks the plug-in keeps,
// and threads in each COM apartment state.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Graphics.h"
#include "spi/Spi.h"

namespace velmira::wictest {

// The plug-in as the build placed it for the tests, and the folder it lies in.
std::string WicPluginFolder();
std::string WicPluginPath();
// A picture the build made with ImageMagick.
std::string FixturePath(const std::string& name);
std::vector<uint8_t> Fixture(const std::string& name);
// A 24-bit bitmap file the build made, read by the project's own reader.
TBitmap Reference(const std::string& name);

// The plug-in, loaded once through the host's CreateSPI.
const TInSPI& WicPlugin();

// What GetPicture gave: its result, the bitmap built from its two blocks (when 0) and whether
// those blocks were sound (a 40-byte header of a 24-bit bottom-up bitmap, bits large enough).
struct TDecoded {
    int Result = -100;
    bool BlocksSound = false;
    std::string Fault;  // what was wrong with the blocks
    TBitmap Bitmap;
};

// Calls GetPicture with data in memory (flag 1) or with a file name and an offset (flag 0),
// then frees the blocks as the host does.
TDecoded Decode(const std::vector<uint8_t>& bytes, TProgressCallback progress = nullptr, intptr_t data = 0);
TDecoded DecodeFile(const std::string& fileName, intptr_t offset, TProgressCallback progress = nullptr,
                    intptr_t data = 0);

// The largest difference of one channel between two bitmaps of the same size; -1 when the sizes differ.
int MaxDifference(const TBitmap& a, const TBitmap& b);

// Counts the local-memory blocks that the plug-in allocates and does not free itself, by
// redirecting its imports of LocalAlloc and LocalFree for the span of the object.
class TLocalBlockCount {
public:
    explicit TLocalBlockCount(HMODULE plugin);
    ~TLocalBlockCount();
    TLocalBlockCount(const TLocalBlockCount&) = delete;
    TLocalBlockCount& operator=(const TLocalBlockCount&) = delete;

    // False when the imports were not found or another count is running.
    bool Hooked() const { return FAllocSlot && FFreeSlot; }
    // Blocks the plug-in allocated since the count began and has not freed.
    std::vector<HLOCAL> Kept() const;
    // From now on observe() is called before each block the plug-in frees (null: nothing).
    void BeforeEachFree(std::function<void()> observe);
    // From now on every block the plug-in allocates without asking for zeros comes filled with
    // this byte, as a block of reused memory may hold anything.
    void FillNewBlocks(uint8_t value);

private:
    void** FAllocSlot = nullptr;
    void** FFreeSlot = nullptr;
    void* FOldAlloc = nullptr;
    void* FOldFree = nullptr;
};

// How much the process's working set (the pages it has in memory) grew above what it was when
// the object was made: the most seen at any call of Sample (for instance before the plug-in frees
// a block, while what a decode wrote into it is still in memory) or of Growth. No thread.
class TWorkingSetPeak {
public:
    TWorkingSetPeak();
    void Sample();
    int64_t Growth();

private:
    int64_t FStart;
    int64_t FPeak;
};

enum class TApartment { None, Single, Multi };
const char* ApartmentName(TApartment apartment);

// Runs body on a new thread that is first put into apartment. Afterwards the thread's COM state
// is compared with what it was before body: the text says what changed, empty when nothing did.
std::string RunInApartment(TApartment apartment, const std::function<void()>& body);

// A JPEG with an Exif segment put in after its start marker: orientation (0 for none), camera
// model and date taken (empty for none), in the byte order of "II" or "MM".
std::vector<uint8_t> WithExif(const std::vector<uint8_t>& jpeg, int orientation, const std::string& model,
                              const std::string& date, bool bigEndian = false);

}  // namespace velmira::wictest
