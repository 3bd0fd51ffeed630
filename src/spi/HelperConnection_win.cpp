#include "HelperConnection_win.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "HelperCharges_win.h"

namespace velmira::helperhost {

std::atomic<int> gKeptSectionUses[2];
thread_local int tWorker = 0;

// A local-memory block of this process holding bytes; null when there is no memory for it.
HLOCAL LocalBlockWith(const unsigned char* bytes, uint64_t size) {
    if (size > SIZE_MAX) return nullptr;
    HLOCAL block = LocalAlloc(LMEM_MOVEABLE, static_cast<SIZE_T>(std::max<uint64_t>(size, 1)));
    if (!block) return nullptr;
    if (void* address = LocalLock(block)) {
        if (size > 0) std::memcpy(address, bytes, static_cast<size_t>(size));
        LocalUnlock(block);
        return block;
    }
    LocalFree(block);
    return nullptr;
}

namespace {

// A section of at least bytes bytes, zero-filled, with data copied to its start; view is left
// mapped on it.
TKernelHandle SectionWith(const void* data, uint64_t length, uint64_t bytes, TMappedView& view) {
    TKernelHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                             static_cast<DWORD>(bytes), nullptr));
    if (!section) FailHere(SystemReason("a section for the picture's bytes"));
    view.Reset(MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(bytes)));
    if (!view) FailHere(SystemReason("a view of the picture's bytes"));
    if (length > 0) std::memcpy(view.Get(), data, static_cast<size_t>(length));
    return section;
}

// Whether every page of size bytes from address is committed. A section that the helper made may
// hold pages that were only reserved, and reading one of those would end this process.
bool Committed(const void* address, uint64_t size) {
    const auto* at = static_cast<const unsigned char*>(address);
    const auto* const end = at + size;
    while (at < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(at, &region, sizeof region) == 0 || region.State != MEM_COMMIT) return false;
        at = static_cast<const unsigned char*>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

// Whether a section holds memory of its own (backed by the paging file), as the helper makes them:
// the pages of a section backed by a file (one on a share that goes away, say) can fail to read,
// which would end this process. A system that cannot say is taken at its word.
bool BackedByMemory(HANDLE section) {
    struct TSectionBasics {
        void* Base;
        ULONG Attributes;
        LARGE_INTEGER Size;
    } basics{};
    using TQuerySection = LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
    static const auto query = reinterpret_cast<TQuerySection>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
    constexpr int kSectionBasicInformation = 0;
    if (!query || query(section, kSectionBasicInformation, &basics, sizeof basics, nullptr) != 0) return true;
    return (basics.Attributes & (SEC_FILE | SEC_IMAGE)) == 0;
}

// Why the last start of a helper of each architecture failed, and when: no other start is tried
// before its back-off has passed (a second after the first failure, twice as long after each
// failure in a row, at most a minute), or the next search of plug-ins begins. A run's next picture
// after that tries again, so that a helper that failed once does not fail the rest of the run.
struct TFailedStart {
    std::string Reason;
    TClock::time_point At;
    std::chrono::milliseconds Backoff;
};
std::mutex gFailedStartLock;  // guards gFailedStart
std::optional<TFailedStart> gFailedStart[2];
constexpr std::chrono::milliseconds kFirstStartBackoff{1000}, kLongestStartBackoff{60'000};

}  // namespace

void ForgetFailedStarts() {
    const std::lock_guard<std::mutex> lock(gFailedStartLock);
    for (std::optional<TFailedStart>& failed : gFailedStart) failed.reset();
}

std::mutex gPoolsLock;
std::weak_ptr<THelperPool> gPools[2];

std::shared_ptr<THelperPool> THelperPool::Acquire(THelperArch arch) {
    const std::lock_guard<std::mutex> lock(gPoolsLock);
    std::shared_ptr<THelperPool> pool = gPools[Index(arch)].lock();
    if (!pool) {
        pool = std::make_shared<THelperPool>(arch);
        gPools[Index(arch)] = pool;
    }
    return pool;
}

std::shared_ptr<THelperPool> THelperPool::Existing(THelperArch arch) {
    const std::lock_guard<std::mutex> lock(gPoolsLock);
    return gPools[Index(arch)].lock();
}

std::string TSpiHelper::EndAndBlame(const std::string& running, bool anyone) {
    std::string culprit;
    if (anyone && FProcess) culprit = Culprit(FProcess->CrashReport(), running, FPlugins);
    End();
    return culprit;
}

THelperProcess& TSpiHelper::Running() {
    // A helper that ended since the last call (a plug-in's thread crashed it, someone ended it) is
    // replaced before anything is sent: the call goes to a fresh one. Its crash, if it reported
    // one, is charged to the plug-in the report names.
    if (!FProcess || !FProcess->Alive()) {
        Charge(EndAndBlame({}, true), false);
        {
            const std::lock_guard<std::mutex> lock(gFailedStartLock);
            if (const std::optional<TFailedStart>& failed = gFailedStart[Index(FArch)];
                failed && TClock::now() < failed->At + failed->Backoff)
                throw THelperFailure{failed->Reason + " (not tried again for " + std::to_string(failed->Backoff.count()) +
                                         " ms after it failed)",
                                     true};
        }
        try {
            FProcess.emplace(FArch);
        } catch (const THelperFailure& failure) {
            const std::lock_guard<std::mutex> lock(gFailedStartLock);
            std::optional<TFailedStart>& failed = gFailedStart[Index(FArch)];
            const std::chrono::milliseconds backoff =
                failed ? std::min(failed->Backoff * 2, kLongestStartBackoff) : kFirstStartBackoff;
            failed = TFailedStart{failure.Reason, TClock::now(), backoff};
            throw;
        }
        const std::lock_guard<std::mutex> lock(gFailedStartLock);
        gFailedStart[Index(FArch)].reset();
    }
    return *FProcess;
}

helper::TLoaded TSpiHelper::Load(const std::string& path) {
    THelperProcess& process = Running();
    const TLimits limits = TLimits::For(std::chrono::milliseconds(gCallLimitMs.load()));
    FInCall = true;
    process.Send(helper::TLoad{path}, limits);
    helper::TMessage answer = process.Receive(limits);
    FInCall = false;
    if (auto* fault = std::get_if<helper::TFault>(&answer)) {
        spi_detail::RaisePluginFault(kGetPluginInfo.Name, path,
                                     {fault->Code, reinterpret_cast<const void*>(static_cast<uintptr_t>(fault->Address))});
    }
    auto* loaded = std::get_if<helper::TLoaded>(&answer);
    if (!loaded) Fail("an answer of the wrong kind from the helper process");
    if (loaded->Plugin >= 0) FPlugins[path] = loaded->Plugin;
    return std::move(*loaded);
}

int32_t TSpiHelper::PluginNumber(const std::string& path) {
    Running();
    const auto found = FPlugins.find(path);
    if (found != FPlugins.end()) return found->second;
    // A fresh helper: the plug-in is loaded again.
    const helper::TLoaded loaded = Load(path);
    if (loaded.Plugin < 0) Fail("the plug-in no longer loads in the helper process: " + loaded.Refusal);
    return loaded.Plugin;
}

helper::TSection TSpiHelper::SectionForHelper(const void* data, uint64_t length, uint64_t bytes, bool keepLarge) {
    if (FData.View && bytes <= FData.Bytes) {
        auto* view = static_cast<uint8_t*>(FData.View.Get());
        if (length > 0) std::memcpy(view, data, static_cast<size_t>(length));
        // The plug-in may read up to bytes, and may have written to the section in an earlier call.
        std::memset(view + length, 0, static_cast<size_t>(bytes - length));
        gKeptSectionUses[0].fetch_add(1);
        return {0, length};
    }
    FData = {};
    // The same bytes as the large section's, at the same address: the caller's buffer has not
    // changed since, nor has the plug-in written to the section.
    TLargeData large = std::exchange(FLarge, {});
    TMappedSection mapped;
    if (large.Mapped.View && large.Data == data && large.Length == length && large.Mapped.Bytes == bytes &&
        (length == 0 || std::memcmp(large.Mapped.View.Get(), data, static_cast<size_t>(length)) == 0))
        mapped = std::move(large.Mapped);
    else {
        mapped.Section = SectionWith(data, length, bytes, mapped.View);
        mapped.Bytes = bytes;
    }
    HANDLE theirs = nullptr;
    if (!FProcess || !DuplicateHandle(GetCurrentProcess(), mapped.Section.Get(), FProcess->Process(), &theirs,
                                      FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0))
        FailHere(SystemReason("handing the picture's bytes to the helper process"));
    if (bytes <= helper::kKeptSectionBytes)
        FData = std::move(mapped);
    else if (keepLarge)
        FLarge = {std::move(mapped), data, length};
    return {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(theirs)), length};
}

TSpiHelper::TBlocksView TSpiHelper::BlocksOf(const helper::TPicture& reply) {
    if (reply.Blocks.Handle == 0) {
        if (!FBlocks.View || reply.Blocks.Bytes > FBlocks.Bytes)
            Fail("decoded blocks said to lie in a kept section that is not there or is too small");
        gKeptSectionUses[1].fetch_add(1);
        return {static_cast<const uint8_t*>(FBlocks.View.Get()), {}};
    }
    FBlocks = {};
    HANDLE mine = nullptr;
    if (!FProcess || !DuplicateHandle(FProcess->Process(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.Blocks.Handle)),
                                      GetCurrentProcess(), &mine, FILE_MAP_READ | SECTION_QUERY, FALSE, DUPLICATE_CLOSE_SOURCE))
        FailHere(SystemReason("decoded blocks that cannot be taken from the helper process"));
    TKernelHandle section(mine);
    if (!BackedByMemory(section.Get())) Fail("decoded blocks in a section backed by a file");
    if (reply.Blocks.Bytes > SIZE_MAX) Fail("decoded blocks larger than this process can map");
    TMappedView view(MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(reply.Blocks.Bytes)));
    if (!view) FailHere(SystemReason("decoded blocks that cannot be mapped"));
    if (!Committed(view.Get(), reply.Blocks.Bytes)) Fail("decoded blocks beyond the committed pages of their section");
    if (reply.Blocks.Bytes > helper::kKeptSectionBytes) {
        const auto* base = static_cast<const uint8_t*>(view.Get());
        return {base, std::move(view)};
    }
    FBlocks = {std::move(section), std::move(view), reply.Blocks.Bytes};
    return {static_cast<const uint8_t*>(FBlocks.View.Get()), {}};
}

helper::TMessage TSpiHelper::Call(const std::string& path, const std::function<TRequest(int32_t plugin)>& build,
                                  std::chrono::milliseconds callLimit, const std::function<int(int, int)>& progress) {
    const int32_t plugin = PluginNumber(path);
    THelperProcess& process = *FProcess;
    // Made after the plug-in is loaded: a plug-in that faults while it is loaded again leaves no
    // section behind in the helper.
    const TRequest request = build(plugin);
    const TLimits limits = TLimits::For(callLimit);
    FInCall = true;
    std::visit([&](const auto& r) { process.Send(r, limits); }, request);
    for (;;) {
        helper::TMessage answer = process.Receive(limits);
        auto* step = std::get_if<helper::TProgress>(&answer);
        if (!step) {
            FInCall = false;
            return answer;
        }
        const int reply = progress ? progress(step->Num, step->Denom) : 0;
        process.Send(helper::TProgressAnswer{reply}, limits);
    }
}

}  // namespace velmira::helperhost
