/*
 * Gives the plug-in host tests their paths, test pictures and temporary changes to process-wide
 * state. The path helpers build on the folder of the running executable and hand out UTF-8, which
 * is turned into wide text for the system calls. The scope objects change something the whole
 * process shares (import slots, current directory, registry root, default graphic class) when
 * built and put it back when destroyed, so they have to be nested. The counting functions, their
 * set of blocks and the running flag share one mutex. The 32-bit part compares this thread's
 * segment with its information block to tell whether fault tests can run.
 */
#include "SpiTestSupport.h"

#if defined(_WIN64)
#include "spi/SpiHelper_win.h"
#endif

#include <gtest/gtest.h>

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "base/WinText.h"
#include "spi/Spis.h"

namespace velmira::spitest {

std::string TestBinaryFolder() {
    // 32768 characters cover the longest path Windows accepts, so the name is not cut. It is
    // trimmed to the returned length before the last backslash is sought: C:\build\tests.exe gives
    // C:\build.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return Utf8FromWide(buffer.substr(0, buffer.find_last_of(L'\\')));
}

std::string PluginFolder() { return TestBinaryFolder() + "\\plugins"; }

std::string PluginPath(const std::string& name) { return PluginFolder() + '\\' + name + ".spi"; }

std::string AppPluginFolder() {
    const std::string folder = TestBinaryFolder() + '\\' + kAppPluginFolder;
    // The result is ignored because the call fails whenever the folder is already there, the usual
    // case after the first use.
    CreateDirectoryW(WideFromUtf8(folder).c_str(), nullptr);
    return folder;
}

std::string UniqueName(const std::string& stem) {
    // Wine hands out the same small process ids run after run, so the id alone would meet the
    // leftovers of a run that died; the performance counter at first use tells runs apart.
    static const std::string run = [] {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        char text[32];
        // The mask keeps the counter to eight hex digits, so the text fits its 32 characters:
        // process 32 with counter 0x1A2B3C4D5 gives 32_a2b3c4d5.
        std::snprintf(text, sizeof text, "%lu_%llx", GetCurrentProcessId(),
                      static_cast<unsigned long long>(now.QuadPart) & 0xFFFFFFFFull);
        return std::string(text);
    }();
    static std::atomic<int> counter{0};
    return stem + '_' + run + '_' + std::to_string(++counter);
}

std::vector<uint8_t> Vtp(const TBitmap& picture, uint8_t shape, const char* magic) {
    // Exactly four bytes of magic are read. The header is 12 bytes: magic, width and height as
    // 16-bit little-endian numbers, shape, three zeros. A width of 300 is written as 2C 01, and
    // both sizes must fit 16 bits.
    std::vector<uint8_t> b(magic, magic + 4);
    b.push_back(uint8_t(picture.Width())), b.push_back(uint8_t(picture.Width() >> 8));
    b.push_back(uint8_t(picture.Height())), b.push_back(uint8_t(picture.Height() >> 8));
    b.push_back(shape);
    b.insert(b.end(), {0, 0, 0});
    // Rows follow each other without padding, so a row of 5 pixels takes 15 bytes whatever the
    // alignment of the bitmap's own lines.
    for (int y = 0; y < picture.Height(); ++y)
        b.insert(b.end(), picture.ScanLine(y), picture.ScanLine(y) + picture.Width() * 3);
    return b;
}

// GetModuleHandleW adds no reference, so asking does not keep the library loaded.
bool IsLoaded(const std::string& path) { return GetModuleHandleW(WideFromUtf8(path).c_str()) != nullptr; }

VlmTestState& StateOf(const TSPI& spi) {
    const auto get = reinterpret_cast<VlmTestGetStateProc>(
        reinterpret_cast<void*>(GetProcAddress(spi.Handle(), "VlmTestGetState")));
    if (!get) throw std::runtime_error("not a test plug-in: " + spi.FileName());
    return *get();
}

// ---- TLiveLocalBlocks ----

namespace {

// Guards both liveBlocks and counting.
std::mutex liveLock;
std::set<HLOCAL> liveBlocks;
bool counting = false;

// The system's functions themselves, past every redirected import.
FARPROC Kernel32(const char* name) { return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name); }
// Fetched by name because this binary's own LocalFree import is redirected during a count: a plain
// call inside CountingLocalFree would come back to itself without end.
const auto realLocalAlloc = reinterpret_cast<decltype(&LocalAlloc)>(reinterpret_cast<void*>(Kernel32("LocalAlloc")));
const auto realLocalFree = reinterpret_cast<decltype(&LocalFree)>(reinterpret_cast<void*>(Kernel32("LocalFree")));

HLOCAL WINAPI CountingLocalAlloc(UINT flags, SIZE_T bytes) {
    const HLOCAL block = realLocalAlloc(flags, bytes);
    if (block) {
        std::lock_guard<std::mutex> guard(liveLock);
        liveBlocks.insert(block);
    }
    return block;
}

// The block leaves the set before it is freed. In the other order another thread could be given
// the same handle in between, and its new entry would be erased. Blocks that were not counted,
// null included, erase nothing.
HLOCAL WINAPI CountingLocalFree(HLOCAL block) {
    {
        std::lock_guard<std::mutex> guard(liveLock);
        liveBlocks.erase(block);
    }
    return realLocalFree(block);
}

}  // namespace

// Walks the import directory of a loaded image, where every stored address is an offset from the
// module's base.
void** ImportSlot(HMODULE module, const char* dll, const char* name) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        // Without the original thunk table there are no names to search: the loader has
        // overwritten the other table with addresses.
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || !d->OriginalFirstThunk) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // Both tables run in parallel, the n-th name belonging to the n-th slot, so the two
        // pointers must advance together, also past imports by ordinal.
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

// The page of an import slot may be read-only, so its protection is lifted for the write and then
// restored. The returned value is what a later call needs to undo the swap.
void* SwapImportSlot(void** slot, void* value) {
    DWORD old;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    void* previous = *slot;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return previous;
}

// Redirects the plug-in's LocalAlloc and LocalFree, and LocalFree of this executable, since host
// code frees blocks that the plug-in returned. The executable's LocalAlloc stays as it is, so its
// own blocks are not counted.
TLiveLocalBlocks::TLiveLocalBlocks(HMODULE plugin) {
    const struct {
        HMODULE module;
        const char* name;
        void* hook;
    } redirects[] = {
        {plugin, "LocalAlloc", reinterpret_cast<void*>(&CountingLocalAlloc)},
        {plugin, "LocalFree", reinterpret_cast<void*>(&CountingLocalFree)},
        {GetModuleHandleW(nullptr), "LocalFree", reinterpret_cast<void*>(&CountingLocalFree)},
    };
    std::lock_guard<std::mutex> guard(liveLock);
    if (counting) return;
    // All three slots are looked up before the first is changed, so a missing import leaves both
    // modules untouched.
    for (const auto& r : redirects)
        if (!ImportSlot(r.module, "KERNEL32.dll", r.name)) return;
    counting = FHooked = true;
    liveBlocks.clear();
    for (const auto& r : redirects) {
        void** const slot = ImportSlot(r.module, "KERNEL32.dll", r.name);
        FSlots.push_back({slot, SwapImportSlot(slot, r.hook)});
    }
}

TLiveLocalBlocks::~TLiveLocalBlocks() {
    // An object that hooked nothing must not clear the flag, which may belong to another running
    // count.
    if (!FHooked) return;
    // The slots lie in the modules' images, so the plug-in must still be loaded here.
    for (auto slot = FSlots.rbegin(); slot != FSlots.rend(); ++slot) SwapImportSlot(slot->Address, slot->Old);
    std::lock_guard<std::mutex> guard(liveLock);
    counting = false;
}

// The set is shared by all objects, so the number belongs to this one only when Hooked() is true.
int TLiveLocalBlocks::Live() const {
    std::lock_guard<std::mutex> guard(liveLock);
    return static_cast<int>(liveBlocks.size());
}

// ---- TScratchFolder ----

std::string TScratchFolder::Copy(const std::string& plugin, const std::string& fileName) const {
    const std::string path = File(fileName);
    if (!CopyFileW(WideFromUtf8(PluginPath(plugin)).c_str(), WideFromUtf8(path).c_str(), FALSE))
        throw std::runtime_error("cannot copy " + plugin + " to " + path);
    return path;
}

// ---- TScratchFile ----

TScratchFile::TScratchFile(const std::string& plugin, std::string path)
    : FPath(std::move(path)),
      FOk(CopyFileW(WideFromUtf8(PluginPath(plugin)).c_str(), WideFromUtf8(FPath).c_str(), TRUE) != 0) {}

// The copy was made with overwriting refused, so FOk means that this object created the file, and
// a file that was there before is left alone. Wrappers must be gone first, as Windows does not
// delete a loaded library.
TScratchFile::~TScratchFile() {
    if (FOk) DeleteFileW(WideFromUtf8(FPath).c_str());
}

// ---- TCurrentDirectory ----

TCurrentDirectory::TCurrentDirectory(const std::string& folder) {
    // The first call returns the size with the NUL, the second the length without it: for C:\tmp
    // first 7, then 6.
    FOld.resize(GetCurrentDirectoryW(0, nullptr));
    FOld.resize(GetCurrentDirectoryW(static_cast<DWORD>(FOld.size()), FOld.data()));
    if (!SetCurrentDirectoryW(WideFromUtf8(folder).c_str()))
        throw std::runtime_error("cannot change to " + folder);
}

TCurrentDirectory::~TCurrentDirectory() { SetCurrentDirectoryW(FOld.c_str()); }

// ---- TScratchRegistry ----

TScratchRegistry::TScratchRegistry() {
    FScratchName = WideFromUtf8("Software\\" + UniqueName("velmira-test-registry"));
    if (RegCreateKeyExW(HKEY_CURRENT_USER, FScratchName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &FScratch,
                        nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot create the scratch registry key");
    if (RegOverridePredefKey(HKEY_CURRENT_USER, FScratch) != ERROR_SUCCESS) {
        // Undone by hand, because the destructor does not run for an object whose constructor
        // throws.
        RegCloseKey(FScratch);
        RegDeleteTreeW(HKEY_CURRENT_USER, FScratchName.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, FScratchName.c_str());
        throw std::runtime_error("cannot redirect HKEY_CURRENT_USER");
    }
}

TScratchRegistry::~TScratchRegistry() {
    // The redirection ends first. While it lasts, the scratch key's name would be looked up inside
    // the scratch key itself and the deletion would miss it.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(FScratch);
    RegDeleteTreeW(HKEY_CURRENT_USER, FScratchName.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, FScratchName.c_str());
}

void TScratchRegistry::CreatePluginKey() {
    HKEY key;
    if (RegCreateKeyExW(FScratch, kSusiePluginKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot create the plug-in key");
    RegCloseKey(key);
}

void TScratchRegistry::SetPluginPathValue(DWORD type, const void* data, DWORD bytes) {
    HKEY key;
    if (RegCreateKeyExW(FScratch, kSusiePluginKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot create the plug-in key");
    // Type and bytes are stored unchecked, so a test can write a string without its NUL or a wrong
    // type. The key is closed before the result can throw.
    const LONG result = RegSetValueExW(key, kSusiePluginPathValue, 0, type, static_cast<const BYTE*>(data), bytes);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) throw std::runtime_error("cannot write the plug-in path");
}

void TScratchRegistry::SetPluginPath(const std::string& folder, DWORD type) {
    const std::wstring wide = WideFromUtf8(folder);
    // The size is in bytes and counts the NUL: the four characters of C:\p give (4 + 1) * 2 = 10.
    SetPluginPathValue(type, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

// ---- Where faults cannot be dispatched ----

#if !defined(_WIN64)
namespace {

bool CpuBrandContains(const char* word) {
    // Three CPUID leaves of four registers give 48 bytes of brand text; the buffer below has one
    // more, so the text ends even when all 48 are used.
    unsigned regs[12] = {};
    if (__get_cpuid_max(0x80000000, nullptr) < 0x80000004) return false;
    for (unsigned i = 0; i < 3; ++i)
        __get_cpuid(0x80000002 + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    char brand[sizeof regs + 1] = {};
    std::memcpy(brand, regs, sizeof regs);
    return std::strstr(brand, word) != nullptr;
}

// The base address of a selector's descriptor in the global table. Only for the emulator,
// which keeps that table in the process's own memory and lets SGDT tell where.
uintptr_t GlobalDescriptorBase(unsigned short selector) {
    // SGDT stores six bytes, a 16-bit limit directly followed by the base. Without packing, the
    // base would be read from offset 4 instead of 2.
    struct __attribute__((packed)) {
        uint16_t limit;
        uint32_t base;
    } table;
    asm volatile("sgdt %0" : "=m"(table));
    // The low three bits of a selector are flags, the rest is an index to entries of 8 bytes: 0x63
    // is entry 12, at offset 96.
    const auto* d = reinterpret_cast<const uint8_t*>(table.base) + (selector >> 3) * 8;
    // A descriptor keeps its base in bytes 2, 3, 4 and 7. The top byte is widened to unsigned
    // before the shift, as from 0x80 on it would overflow an int.
    return d[2] | d[3] << 8 | d[4] << 16 | static_cast<uintptr_t>(d[7]) << 24;
}

DWORD WINAPI DoNothing(void*) { return 0; }

}  // namespace
#endif

bool ThreadsLeaveDispatchBroken() {
#if defined(_WIN64)
    return false;
#else
    // Newer emulators keep each thread's segment apart: a thread started and ended here leaves
    // this thread's segment on this thread's information block. Once, at the first question. Where
    // the check fails, the thread it started has broken dispatch already, and the fault tests skip
    // themselves by FaultsCanReachTheirHandlers.
    static const bool broken = [] {
        if (!CpuBrandContains("QEMU")) return false;
        const HANDLE thread = CreateThread(nullptr, 0, &DoNothing, nullptr, 0, nullptr);
        // Without a thread nothing was learned, so the answer is the cautious one and tests that
        // start threads are skipped.
        if (!thread) return true;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        return !FaultsCanReachTheirHandlers();
    }();
    return broken;
#endif
}

bool FaultsCanReachTheirHandlers() {
#if defined(_WIN64)
    return true;
#else
    // The processor is asked once, but selector and block are read on each call, since a thread
    // started later can change the answer.
    static const bool emulated = CpuBrandContains("QEMU");
    if (!emulated) return true;
    unsigned short selector;
    asm("movw %%fs, %0" : "=r"(selector));
    if (selector & 4) return true;  // a local-table selector is the thread's own
    // Wine loads this selector again when it handles a fault; the table then decides which
    // information block the fault goes to.
    uintptr_t block;
    // The information block holds its own linear address at offset 0x18.
    asm("movl %%fs:0x18, %0" : "=r"(block));
    return GlobalDescriptorBase(selector) == block;
#endif
}

// ---- TDefaultGraphicScope ----

TDefaultGraphicScope::TDefaultGraphicScope(TGraphicClass graphicClass) : FOld(TSPIs::GetDefaultGraphic()) {
    TSPIs::SetDefaultGraphic(graphicClass);
}

TDefaultGraphicScope::~TDefaultGraphicScope() { TSPIs::SetDefaultGraphic(FOld); }

#if defined(_WIN64)
std::string Plugin32Path(const std::string& name) { return TestBinaryFolder() + "\\plugins32\\" + name + ".spi"; }

namespace {
std::unique_ptr<TSPI>& KeptWrapper() {
    static std::unique_ptr<TSPI> kept;
    return kept;
}
}  // namespace

void KeepHelperRunning() {
    // A kept wrapper makes further calls do nothing; if the last try left none, the next call
    // tries again.
    if (KeptWrapper()) return;
    std::string refusal;
    KeptWrapper() = CreateHelperSPI(Plugin32Path("vlm_basic"), refusal);
}

void LetHelperGo() { KeptWrapper().reset(); }
#endif

}  // namespace velmira::spitest
