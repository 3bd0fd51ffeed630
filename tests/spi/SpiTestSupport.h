// Helpers of the plug-in host tests: where the test plug-ins are, scratch folders and files
// that remove themselves, the current directory and the registry for the span of a test, and
// the record each test plug-in keeps of its calls.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "TestFiles.h"
#include "TestPluginState.h"
#include "base/FpuState.h"
#include "base/Graphics.h"
#include "spi/Spi.h"

namespace velmira::spitest {

// The folder of the test binary, where the test plug-ins are built; no final backslash.
std::string TestBinaryFolder();
// The folder of the test plug-ins, "plugins" beside the test binary; no final backslash.
std::string PluginFolder();
// The path of a test plug-in: name without ".spi", with its subfolder if it has one.
std::string PluginPath(const std::string& name);
// The folder "SusiePlugin" beside the test binary, which a search of the program's plug-in folder
// visits; made when missing. No final backslash.
std::string AppPluginFolder();
// A name no other test of any run uses: stem, a token of the run and a counter.
std::string UniqueName(const std::string& stem);

// A picture in the test plug-ins' format (see TestPluginState.h), for the shapes that take
// 24-bit pixels.
std::vector<uint8_t> Vtp(const TBitmap& picture, uint8_t shape, const char* magic = "VTP1");

// True while some load of the library at path remains in this process.
bool IsLoaded(const std::string& path);
// The call record of the test plug-in behind a wrapper.
VlmTestState& StateOf(const TSPI& spi);

// Counts the local-memory blocks that a plug-in allocates and that nobody has freed yet: neither
// the plug-in nor the host code in this test binary. The imports of LocalAlloc and LocalFree of
// both modules are redirected for the span of the object; one count at a time.
class TLiveLocalBlocks {
public:
    explicit TLiveLocalBlocks(HMODULE plugin);
    ~TLiveLocalBlocks();
    TLiveLocalBlocks(const TLiveLocalBlocks&) = delete;
    TLiveLocalBlocks& operator=(const TLiveLocalBlocks&) = delete;

    // False when an import was not found or another count is running.
    bool Hooked() const { return FHooked; }
    // Blocks the plug-in allocated since the count began that are still live.
    int Live() const;

private:
    struct TSlot {
        void** Address;
        void* Old;
    };
    std::vector<TSlot> FSlots;
    bool FHooked = false;
};

// A scratch folder that test plug-ins are copied into.
class TScratchFolder : public test::ScratchDir {
public:
    // Copies a test plug-in (name without ".spi") into the folder as fileName; returns its path.
    std::string Copy(const std::string& plugin, const std::string& fileName) const;
};

// A copy of a test plug-in at a given path, deleted when destroyed. Ok() is false when the
// copy could not be made (a folder the user may not write to).
class TScratchFile {
public:
    TScratchFile(const std::string& plugin, std::string path);
    ~TScratchFile();
    TScratchFile(const TScratchFile&) = delete;
    TScratchFile& operator=(const TScratchFile&) = delete;
    bool Ok() const { return FOk; }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    bool FOk;
};

// Makes folder the current directory; the old one comes back when destroyed.
class TCurrentDirectory {
public:
    explicit TCurrentDirectory(const std::string& folder);
    ~TCurrentDirectory();
    TCurrentDirectory(const TCurrentDirectory&) = delete;
    TCurrentDirectory& operator=(const TCurrentDirectory&) = delete;

private:
    std::wstring FOld;
};

// Points HKEY_CURRENT_USER of this process at a scratch key for the span of a test, so that the
// Susie viewer's setting can be written without touching the real one; the scratch key and all
// under it are deleted when destroyed.
class TScratchRegistry {
public:
    TScratchRegistry();
    ~TScratchRegistry();
    TScratchRegistry(const TScratchRegistry&) = delete;
    TScratchRegistry& operator=(const TScratchRegistry&) = delete;

    // Writes the "Path" value of the viewer's key: type and the bytes as stored.
    void SetPluginPathValue(DWORD type, const void* data, DWORD bytes);
    // Writes "Path" as a string of type REG_SZ or REG_EXPAND_SZ, NUL included.
    void SetPluginPath(const std::string& folder, DWORD type = REG_SZ);
    // Makes the viewer's key without the value.
    void CreatePluginKey();

private:
    std::wstring FScratchName;
    HKEY FScratch = nullptr;
};

// The import address slot through which module calls dll!name; null when it has none.
void** ImportSlot(HMODULE module, const char* dll, const char* name);
// Puts value into an import slot; returns what was there.
void* SwapImportSlot(void** slot, void* value);

// False where a fault in this thread cannot reach its handlers although the code is right: the
// 32-bit Wine under an older QEMU user-mode emulator (Debian 12's 7.2), which keeps one table of
// thread segments for the whole process, so once a later thread has set its segment, Wine's fault
// handling looks up that thread's information block and walks that thread's handler chain. Tests
// that fault skip themselves then, saying why. On Windows googletest starts such a thread itself,
// to watch this one, the first time a test here opens a SCOPED_TRACE or reports a failure or a
// skip.
bool FaultsCanReachTheirHandlers();
#define VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH()                                                      \
    if (!::velmira::spitest::FaultsCanReachTheirHandlers())                                        \
    GTEST_SKIP() << "the 32-bit Wine runs under QEMU here, and a later thread's segment has "      \
                    "replaced this thread's: a fault would go along that thread's handler chain"

// True where a test that starts a thread of its own would leave this thread's exception handling
// broken for the rest of the process: the 32-bit Wine under an older QEMU user-mode emulator (see
// above), found out by starting a thread once. The later tests would end the process with a crash
// instead of a failure.
bool ThreadsLeaveDispatchBroken();
#define VELMIRA_SKIP_IF_THREADS_BREAK_DISPATCH()                                                    \
    if (::velmira::spitest::ThreadsLeaveDispatchBroken())                                          \
    GTEST_SKIP() << "the 32-bit Wine runs under QEMU here, where a thread this test starts would "  \
                    "leave the exception handling of the test's own thread broken for the tests after it"

// The x87 control word and MXCSR of the calling thread.
using velmira::Mxcsr;
using velmira::X87ControlWord;

// Graphic classes for registration tests.
class TTestGraphic : public TBitmap {
public:
    TGraphicClass ClassType() const override { return TGraphicClass::Of<TTestGraphic>(); }
};
class TOtherTestGraphic : public TBitmap {
public:
    TGraphicClass ClassType() const override { return TGraphicClass::Of<TOtherTestGraphic>(); }
};

// Sets the collection's default graphic class for the span of a test.
class TDefaultGraphicScope {
public:
    explicit TDefaultGraphicScope(TGraphicClass graphicClass);
    ~TDefaultGraphicScope();

private:
    TGraphicClass FOld;
};

#if defined(_WIN64)
// The path of a 32-bit test plug-in, in "plugins32" beside the test binary: name without ".spi".
std::string Plugin32Path(const std::string& name);
// Keeps a wrapper of a 32-bit plug-in for the rest of the run, so that the helper process stays up
// and the tests share it: every start of a 32-bit process takes a minute under the emulation here.
void KeepHelperRunning();
// Lets that wrapper go: the helper ends once no other wrapper holds it.
void LetHelperGo();
#endif

}  // namespace velmira::spitest
