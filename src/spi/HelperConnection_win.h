// The connections of the 64-bit program to its helpers: one per architecture and worker of a run
// (THelperPool), each with the process when one runs, the plug-ins loaded in it, and the
// shared-memory sections that picture bytes and decoded blocks cross in, kept from call to call
// when they are small enough. Internal to the plug-in host.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "HelperProcess_win.h"

namespace velmira::helperhost {

// How many requests went out whose picture bytes ([0]), and how many answers came whose decoded
// blocks ([1]), crossed in a section kept from an earlier call.
extern std::atomic<int> gKeptSectionUses[2];

// A local-memory block of this process holding bytes; null when there is no memory for it.
HLOCAL LocalBlockWith(const unsigned char* bytes, uint64_t size);

// Why the last start of a helper failed is forgotten: the next call tries again at once.
void ForgetFailedStarts();

// What a call sends, built once the plug-in is loaded in the running helper, with its number.
using TRequest = std::variant<helper::TIsSupported, helper::TGetPictureInfo, helper::TGetPicture>;

// The one connection to a helper: the process, when one runs, and the plug-ins loaded in it. Its
// calls are made one at a time, under CallLock.
class TSpiHelper {
public:
    explicit TSpiHelper(THelperArch arch) : FArch(arch) {}

    std::mutex& CallLock() { return FCallLock; }
    THelperArch Arch() const { return FArch; }

    helper::TLoaded Load(const std::string& path);
    // Loads the plug-in at path in the running helper unless it is loaded there (starting a fresh
    // helper when none runs or the last one ended), builds the request with the plug-in's number,
    // sends it and returns the answer; progress messages in between go to progress, and its
    // answers back. The whole exchange ends within callLimit.
    helper::TMessage Call(const std::string& path, const std::function<TRequest(int32_t plugin)>& build,
                          std::chrono::milliseconds callLimit, const std::function<int(int, int)>& progress = nullptr);
    // The picture's bytes for a request, in a section of at least bytes bytes, zero-filled past
    // length: the kept one when they fit it (named by Handle 0), otherwise a new one handed to the
    // running helper, which both sides keep when it is small enough. One too large to keep is
    // kept here alone with keepLarge, for the next request of the same bytes (GetPicture after
    // GetPictureInfo), which hands it over again instead of a copy of its own.
    helper::TSection SectionForHelper(const void* data, uint64_t length, uint64_t bytes, bool keepLarge);
    // A helper that had no room for the picture's bytes keeps no section of them.
    void LetDataSectionGo() {
        FData = {};
        FLarge = {};
    }
    // The decoded blocks of a reply, mapped here: a new section is taken over from the helper (its
    // handle closed there) and kept when small enough; Handle 0 names the kept one. A section that
    // is not there, is smaller than the reply says or whose pages are not committed fails.
    struct TBlocksView {
        const uint8_t* Base = nullptr;  // good until the next call, or while CallOnly lives
        TMappedView CallOnly;           // the view of a section too large to keep
    };
    TBlocksView BlocksOf(const helper::TPicture& reply);
    HANDLE Process() const { return FProcess ? FProcess->Process() : nullptr; }
    unsigned long Id() const { return FProcess && FProcess->Process() ? FProcess->Id() : 0; }
    const THelperProcess* Current() const { return FProcess && FProcess->Process() ? &*FProcess : nullptr; }
    // Whether a request went out and its answer has not come: the helper is in the middle of a call.
    bool InCall() const { return FInCall; }
    // Ends the helper after a failure of the call to the plug-in at running (empty: between
    // calls) and returns whom the ending is charged to: the path of a plug-in, or empty for none.
    std::string EndAndBlame(const std::string& running, bool anyone);
    // Ends the helper; the next call starts a fresh one.
    void End() {
        FProcess.reset();
        FPlugins.clear();
        FInCall = false;
        FData = {};
        FBlocks = {};
        FLarge = {};
    }

private:
    THelperProcess& Running();
    int32_t PluginNumber(const std::string& path);

    const THelperArch FArch;
    std::mutex FCallLock;
    std::optional<THelperProcess> FProcess;
    std::map<std::string, int32_t> FPlugins;  // the running helper's numbers, by path
    bool FInCall = false;
    // A section and its view here. FData: the last picture bytes handed to the helper; FBlocks: the
    // last decoded blocks taken from it; both kept when at most helper::kKeptSectionBytes.
    struct TMappedSection {
        TKernelHandle Section;
        TMappedView View;
        uint64_t Bytes = 0;
    };
    TMappedSection FData, FBlocks;
    // A section of picture bytes too large to keep in both processes, kept here for the next request
    // of the same bytes at the same address.
    struct TLargeData {
        TMappedSection Mapped;
        const void* Data = nullptr;
        uint64_t Length = 0;
    } FLarge;
};

// A worker's number, while a THelperWorker lives on the thread; 0 elsewhere.
extern thread_local int tWorker;

// The helpers of one architecture: one per worker that has made a call, the program's own as
// worker 0. Held by the wrappers of the plug-ins of that architecture; when the last of them goes,
// every helper of the architecture ends.
class THelperPool {
public:
    explicit THelperPool(THelperArch arch) : FArch(arch) {}

    // The pool of the architecture; made when no wrapper holds one.
    static std::shared_ptr<THelperPool> Acquire(THelperArch arch);
    // The pool of the architecture when one exists.
    static std::shared_ptr<THelperPool> Existing(THelperArch arch);

    // The helper of the calling thread's worker, made (not yet started) when it has none. It
    // stays while the pool does, or until EndWorker of its worker: on the worker's own thread.
    TSpiHelper& ForThisThread() {
        const std::lock_guard<std::mutex> lock(FLock);
        std::unique_ptr<TSpiHelper>& helper = FHelpers[tWorker];
        if (!helper) helper = std::make_unique<TSpiHelper>(FArch);
        return *helper;
    }
    TSpiHelper* Find(int worker) {
        const std::lock_guard<std::mutex> lock(FLock);
        const auto found = FHelpers.find(worker);
        return found == FHelpers.end() ? nullptr : found->second.get();
    }
    int Running() {
        const std::lock_guard<std::mutex> lock(FLock);
        int running = 0;
        for (const auto& [worker, helper] : FHelpers) {
            const std::lock_guard<std::mutex> call(helper->CallLock());
            running += helper->Current() && helper->Current()->Alive() ? 1 : 0;
        }
        return running;
    }
    void EndWorker(int worker) {
        std::unique_ptr<TSpiHelper> ended;
        const std::lock_guard<std::mutex> lock(FLock);
        const auto found = FHelpers.find(worker);
        if (found == FHelpers.end()) return;
        ended = std::move(found->second);
        FHelpers.erase(found);
    }

private:
    const THelperArch FArch;
    std::mutex FLock;  // guards FHelpers
    std::map<int, std::unique_ptr<TSpiHelper>> FHelpers;
};

}  // namespace velmira::helperhost
