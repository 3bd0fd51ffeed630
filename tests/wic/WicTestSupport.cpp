/*
 * Drives the WIC plug-in through the host's TInSPI and turns what comes back into values a test
 * can compare. Decode and DecodeFile both pass through Call, which hands the two blocks of a
 * successful GetPicture to TakeBlocks for checking, copying and freeing. TLocalBlockCount points
 * two import slots of the plug-in at hooks that share globals, so it has to exist before the
 * decode it observes. The rest measures the working set, checks a thread's COM state around a
 * callback and builds an Exif segment byte by byte.
 */
#include "WicTestSupport.h"

#include <objbase.h>
#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "../spi/SpiTestSupport.h"
#include "TestFiles.h"

namespace velmira::wictest {

std::string WicPluginFolder() { return spitest::TestBinaryFolder() + "\\wic"; }
// A process can load only modules of its own bitness, so the pointer size picks the file: 8 bytes
// gives vlmwic.sph, 4 bytes vlmwic.spi.
std::string WicPluginPath() { return WicPluginFolder() + (sizeof(void*) == 8 ? "\\vlmwic.sph" : "\\vlmwic.spi"); }
std::string FixturePath(const std::string& name) { return WicPluginFolder() + "\\fixtures\\" + name; }

std::vector<uint8_t> Fixture(const std::string& name) {
    std::vector<uint8_t> bytes = test::ReadAll(FixturePath(name));
    // An empty result counts as a missing file, so the test stops here with the name instead of
    // decoding nothing.
    if (bytes.empty()) throw std::runtime_error("missing fixture " + name);
    return bytes;
}

TBitmap Reference(const std::string& name) {
    TBitmap bitmap;
    bitmap.LoadFromFile(FixturePath(name));
    return bitmap;
}

const TInSPI& WicPlugin() {
    // Created on the first call and kept until the process ends, so the returned reference stays
    // valid across tests. The cast below gives null for an empty pointer as well as for another
    // kind of plug-in, so one check covers both.
    static const std::unique_ptr<TSPI> spi = CreateSPI(WicPluginPath());
    const auto* in = dynamic_cast<const TInSPI*>(spi.get());
    if (!in) throw std::runtime_error("the plug-in is no import filter: " + WicPluginPath());
    return *in;
}

namespace {

// Builds the bitmap from the two blocks, checking them first; frees both in every case.
void TakeBlocks(HLOCAL infoHandle, HLOCAL bitsHandle, TDecoded& decoded) {
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(infoHandle));
    const auto* bits = static_cast<const uint8_t*>(LocalLock(bitsHandle));
    if (!header || !bits) {
        decoded.Fault = "a block cannot be locked";
    } else if (LocalSize(infoHandle) < sizeof(BITMAPINFOHEADER) || header->biSize != sizeof(BITMAPINFOHEADER)) {
        // The block size is tested first, so that biSize and the fields after it are read only
        // from a block large enough to hold them.
        decoded.Fault = "the header is not a 40-byte BITMAPINFOHEADER";
    } else if (header->biBitCount != 24 || header->biCompression != BI_RGB || header->biPlanes != 1) {
        decoded.Fault = "not an uncompressed 24-bit bitmap";
    } else if (header->biWidth <= 0 || header->biHeight <= 0) {
        decoded.Fault = "not a bottom-up bitmap of positive width";
    } else {
        const int w = header->biWidth, h = header->biHeight;
        // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes, and (15 + 3) & ~3
        // gives 16.
        const size_t stride = (size_t(w) * 3 + 3) & ~size_t{3};
        // The block may be larger than the bitmap, since LocalSize can exceed the size asked for,
        // but biSizeImage has to match exactly.
        if (LocalSize(bitsHandle) < stride * h || header->biSizeImage != stride * h) {
            decoded.Fault = "the bits block is smaller than the bitmap or biSizeImage is wrong";
        } else {
            decoded.Bitmap.SetSize(w, h);
            // The block holds the bottom row first, so row 0 of the bitmap comes from row h - 1.
            // Only the w * 3 pixel bytes are copied, not the padding.
            for (int y = 0; y < h; ++y)
                std::memcpy(decoded.Bitmap.ScanLine(y), bits + size_t(h - 1 - y) * stride, size_t(w) * 3);
            decoded.BlocksSound = true;
        }
    }
    // Either lock may have failed on its own, so each is undone only if it was obtained, and
    // before the block is freed.
    if (bits) LocalUnlock(bitsHandle);
    if (header) LocalUnlock(infoHandle);
    LocalFree(infoHandle);
    LocalFree(bitsHandle);
}

// Marks the handle places so that a call that fails can be seen to leave them alone.
HLOCAL const kUntouched = reinterpret_cast<HLOCAL>(uintptr_t{0x5EED});

TDecoded Call(const char* buffer, intptr_t length, int flag, TProgressCallback progress, intptr_t data) {
    TDecoded decoded;
    HLOCAL info = kUntouched, bits = kUntouched;
    decoded.Result = WicPlugin().GetPicture(buffer, length, flag, info, bits, progress, data);
    // A result of 0 makes the caller owner of both blocks. After any other result nothing is
    // freed, because the places should still hold the marker, which is no real handle.
    if (decoded.Result == 0) {
        TakeBlocks(info, bits, decoded);
    } else if (info != kUntouched || bits != kUntouched) {
        decoded.Fault = "a failed call changed the handle places";
    }
    return decoded;
}

}  // namespace

TDecoded Decode(const std::vector<uint8_t>& bytes, TProgressCallback progress, intptr_t data) {
    return Call(reinterpret_cast<const char*>(bytes.data()), static_cast<intptr_t>(bytes.size()), 1, progress, data);
}

TDecoded DecodeFile(const std::string& fileName, intptr_t offset, TProgressCallback progress, intptr_t data) {
    return Call(fileName.c_str(), offset, 0, progress, data);
}

int MaxDifference(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
    int most = 0;
    // Compares width * 3 bytes in each row, so padding at the row ends cannot count as a
    // difference.
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width() * 3; ++x) most = std::max(most, std::abs(a.ScanLine(y)[x] - b.ScanLine(y)[x]));
    return most;
}

// ---- TLocalBlockCount ----

namespace {

// Guards kept alone. The hooks read the other globals without it, so those are to be set while the
// plug-in is not allocating or freeing.
std::mutex countLock;
std::set<HLOCAL> kept;
// Non-null while a count is running, which is also how the constructor recognises a second one.
decltype(&LocalAlloc) realAlloc = nullptr;
decltype(&LocalFree) realFree = nullptr;
std::function<void()> beforeFree;
// Outside the range of a byte, so that 0 remains usable as a fill value.
int fillByte = -1;  // none

HLOCAL WINAPI CountingAlloc(UINT flags, SIZE_T bytes) {
    const HLOCAL block = realAlloc(flags, bytes);
    if (block && fillByte >= 0 && !(flags & LMEM_ZEROINIT)) {
        if (void* address = LocalLock(block)) {
            std::memset(address, fillByte, LocalSize(block));
            LocalUnlock(block);
        }
    }
    if (block) {
        std::lock_guard<std::mutex> guard(countLock);
        kept.insert(block);
    }
    return block;
}

HLOCAL WINAPI CountingFree(HLOCAL block) {
    // Runs while the block is still listed and its contents are intact. The lock is not held yet,
    // so the callback may call Kept without deadlock.
    if (beforeFree) beforeFree();
    {
        // The handle is dropped before the real free: afterwards another thread could be given the
        // same value by LocalAlloc, and erasing it then would lose a live block.
        std::lock_guard<std::mutex> guard(countLock);
        kept.erase(block);
    }
    return realFree(block);
}

}  // namespace

TLocalBlockCount::TLocalBlockCount(HMODULE plugin)
    : FAllocSlot(spitest::ImportSlot(plugin, "KERNEL32.dll", "LocalAlloc")),
      FFreeSlot(spitest::ImportSlot(plugin, "KERNEL32.dll", "LocalFree")) {
    // One count at a time: a second would take the first one's hooks for the real functions.
    if (realAlloc) FAllocSlot = FFreeSlot = nullptr;
    if (!Hooked()) return;
    {
        std::lock_guard<std::mutex> guard(countLock);
        kept.clear();
    }
    FOldAlloc = spitest::SwapImportSlot(FAllocSlot, reinterpret_cast<void*>(&CountingAlloc));
    FOldFree = spitest::SwapImportSlot(FFreeSlot, reinterpret_cast<void*>(&CountingFree));
    realAlloc = reinterpret_cast<decltype(&LocalAlloc)>(FOldAlloc);
    realFree = reinterpret_cast<decltype(&LocalFree)>(FOldFree);
}

TLocalBlockCount::~TLocalBlockCount() {
    if (!Hooked()) return;
    // The slots go back before realAlloc and realFree are cleared, as a hook still reachable
    // through a slot would call a null pointer.
    spitest::SwapImportSlot(FAllocSlot, FOldAlloc);
    spitest::SwapImportSlot(FFreeSlot, FOldFree);
    realAlloc = nullptr;
    realFree = nullptr;
    beforeFree = nullptr;
    fillByte = -1;
}

void TLocalBlockCount::BeforeEachFree(std::function<void()> observe) {
    // An object that is not hooked changes nothing here, so a refused second count cannot disturb
    // the settings of the running one.
    if (Hooked()) beforeFree = std::move(observe);
}

void TLocalBlockCount::FillNewBlocks(uint8_t value) {
    if (Hooked()) fillByte = value;
}

// Blocks freed by TakeBlocks remain listed, since only the plug-in's own imports are redirected.
// The handles serve for counting and comparing, not for access.
std::vector<HLOCAL> TLocalBlockCount::Kept() const {
    std::lock_guard<std::mutex> guard(countLock);
    return {kept.begin(), kept.end()};
}

// ---- TWorkingSetPeak ----

namespace {
int64_t WorkingSetBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
               ? static_cast<int64_t>(counters.WorkingSetSize)
               : 0;
}
}  // namespace

// FPeak copies FStart, which relies on FStart being declared first in the class.
TWorkingSetPeak::TWorkingSetPeak() : FStart(WorkingSetBytes()), FPeak(FStart) {}

void TWorkingSetPeak::Sample() { FPeak = std::max(FPeak, WorkingSetBytes()); }

int64_t TWorkingSetPeak::Growth() {
    Sample();
    return FPeak - FStart;
}

// ---- Apartments ----

const char* ApartmentName(TApartment apartment) {
    switch (apartment) {
        case TApartment::None: return "no COM";
        case TApartment::Single: return "a single-threaded apartment";
        case TApartment::Multi: return "the multi-threaded apartment";
    }
    return "?";
}

std::string RunInApartment(TApartment apartment, const std::function<void()>& body) {
    std::string change;
    // Capturing by reference works because join comes before change is read and before the
    // arguments go out of scope. body must not throw: an exception leaving a thread function ends
    // the process.
    std::thread thread([&] {
        const DWORD kind = apartment == TApartment::Single ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
        if (apartment != TApartment::None && CoInitializeEx(nullptr, kind) != S_OK) {
            change = "cannot set up the apartment";
            return;
        }
        body();
        if (apartment == TApartment::None) {
            // Still no COM: a first initialisation answers S_OK.
            const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize, so
            // the probe leaves the count as it found it.
            if (SUCCEEDED(hr)) CoUninitialize();
            if (hr != S_OK) change = "COM was left initialised on the thread";
            return;
        }
        // Still in the same apartment, and after our own CoUninitialize in none at all.
        const HRESULT same = CoInitializeEx(nullptr, kind);
        if (SUCCEEDED(same)) CoUninitialize();
        // S_FALSE means already initialised in this mode. S_OK would mean that body had undone the
        // initialisation, and RPC_E_CHANGED_MODE that the thread is now in the other kind of
        // apartment.
        if (same != S_FALSE) change = "the thread left its apartment";
        CoUninitialize();
        const HRESULT after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(after)) CoUninitialize();
        // If body initialised once too often, the count is still 1 here, and the probe answers
        // S_FALSE in the multi-threaded apartment or RPC_E_CHANGED_MODE in a single-threaded one.
        // An earlier message is kept, as it names the first change.
        if (after != S_OK && change.empty()) change = "an extra initialisation was left on the thread";
    });
    thread.join();
    return change;
}

// ---- Exif ----

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, unsigned v, bool big) {
    // For 0x0112, big-endian order stores 01 12 and little-endian 12 01.
    b[at] = uint8_t(big ? v >> 8 : v), b[at + 1] = uint8_t(big ? v : v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}

}  // namespace

std::vector<uint8_t> WithExif(const std::vector<uint8_t>& jpeg, int orientation, const std::string& model,
                              const std::string& date, bool bigEndian) {
    // A TIFF structure: header, the first directory (orientation, model, pointer to the Exif
    // directory), the Exif directory (date taken), then the texts.
    struct Entry {
        unsigned tag, type;
        uint32_t count, value;
    };
    std::vector<Entry> first, exif;
    std::vector<uint8_t> tiff(8);
    tiff[0] = tiff[1] = bigEndian ? 'M' : 'I';
    Put16(tiff, 2, 42, bigEndian);
    Put32(tiff, 4, 8, bigEndian);
    // These conditions must match the pushes into first below, because the offsets are worked out
    // before any directory is written.
    const size_t firstCount = (orientation ? 1 : 0) + (model.empty() ? 0 : 1) + (date.empty() ? 0 : 1);
    const size_t exifAt = 8 + 2 + firstCount * 12 + 4;
    const size_t exifCount = date.empty() ? 0 : 1;
    // Offsets count from the start of the TIFF header. With all three values present, exifAt is 8
    // + 2 + 36 + 4 = 50 and the texts begin at 50 + 18 = 68.
    size_t textAt = exifAt + (exifCount ? 2 + 12 + 4 : 0);
    std::vector<uint8_t> texts;
    auto text = [&](const std::string& s) {
        const uint32_t at = uint32_t(textAt + texts.size());
        texts.insert(texts.end(), s.begin(), s.end());
        texts.push_back(0);
        return at;
    };
    if (!model.empty()) first.push_back({0x0110, 2, uint32_t(model.size() + 1), text(model)});
    if (orientation) first.push_back({0x0112, 3, 1, uint32_t(orientation)});
    if (!date.empty()) {
        first.push_back({0x8769, 4, 1, uint32_t(exifAt)});
        exif.push_back({0x9003, 2, uint32_t(date.size() + 1), text(date)});
    }
    // TIFF requires the entries of a directory in ascending order of tag.
    std::sort(first.begin(), first.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    auto directory = [&](const std::vector<Entry>& entries) {
        const size_t at = tiff.size();
        // The four zero bytes left after the entries are the offset of the next directory, and
        // zero ends the chain.
        tiff.resize(at + 2 + entries.size() * 12 + 4, 0);
        Put16(tiff, at, unsigned(entries.size()), bigEndian);
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t e = at + 2 + i * 12;
            Put16(tiff, e, entries[i].tag, bigEndian);
            Put16(tiff, e + 2, entries[i].type, bigEndian);
            Put32(tiff, e + 4, entries[i].count, bigEndian);
            // A type 3 value takes the first two bytes of the four-byte field. Big-endian
            // orientation 6 must be 00 06 00 00; written by Put32 it would be 00 00 00 06 and read
            // as 0.
            if (entries[i].type == 3)
                Put16(tiff, e + 8, entries[i].value, bigEndian);
            else
                Put32(tiff, e + 8, entries[i].value, bigEndian);
        }
    };
    // The order first directory, Exif directory, texts has to stay as it is, since exifAt and
    // textAt were computed for it.
    directory(first);
    if (!exif.empty()) directory(exif);
    tiff.insert(tiff.end(), texts.begin(), texts.end());

    std::vector<uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // The length counts its own two bytes but not the marker FF E1, and JPEG stores it big-endian
    // whatever bigEndian says. A TIFF part of 100 bytes makes a segment of 110 and a length of
    // 108, stored as 00 6C.
    const size_t length = segment.size() - 2;
    segment[2] = uint8_t(length >> 8), segment[3] = uint8_t(length);
    // The first two bytes are the start marker, so jpeg must hold at least those; everything after
    // them follows the new segment unchanged.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

}  // namespace velmira::wictest
