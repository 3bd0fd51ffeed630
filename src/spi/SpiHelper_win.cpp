// The wrappers of the plug-ins that a helper holds: each entry point answered through the calling
// thread's connection, under the one rule for a helper that fails (ThroughHelper), the blocks handed
// back as the plug-in in process would give them.
#include "SpiHelper_win.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "HelperCharges_win.h"
#include "HelperConnection_win.h"
#include "base/WinText.h"

namespace velmira {

using namespace helperhost;

namespace {

std::string FailureText(const char* entryName, const std::string& fileName, const std::string& reason) {
    return fileName + ":" + entryName + " failed in the plug-in's helper process (" + reason + ")";
}

// Runs body with the calling thread's helper of the pool, under that helper's lock. The one rule
// for a helper that fails: whatever the failure (a start that did not greet, a transfer that broke
// or ran out of time, a malformed answer or one of the wrong kind, a section that could not be
// handed over or read), the helper is ended here, the ending is charged to the plug-in that caused
// it, and the call raises ESPIPluginFault, saying whom it was charged to; so is a helper that
// anything else left in the middle of a call. A call that an ending charged to another plug-in
// interrupted is made once more, in a fresh helper: it was not this plug-in's doing. A fault that
// the helper contained leaves it running. picture: a GetPicture, whose return without an ending
// clears the plug-in's count of endings.
template <class Body>
auto ThroughHelper(THelperPool& pool, const char* entryName, const std::string& fileName, bool picture, Body body) {
    TSpiHelper& connection = pool.ForThisThread();
    const std::lock_guard<std::mutex> lock(connection.CallLock());
    if (SetAside(fileName))
        throw ESPIPluginFault(FailureText(entryName, fileName,
                                          "set aside for the rest of the run: it ended the helper process in " +
                                              std::to_string(kEndingsToSetAside) + " pictures in a row"));
    for (int attempt = 1;; ++attempt) {
        try {
            auto result = body(connection);
            if (picture) NotePicture(fileName);
            return result;
        } catch (const THelperFailure& failure) {
            const std::string culprit = connection.EndAndBlame(fileName, !failure.Start && !failure.Host);
            Charge(culprit, culprit == fileName);
            if (attempt == 1 && !culprit.empty() && culprit != fileName) continue;
            std::string reason = failure.Reason;
            if (!failure.Start) reason += "; " + ChargedText(culprit, fileName);
            throw ESPIPluginFault(FailureText(entryName, fileName, reason));
        } catch (...) {
            if (connection.InCall()) connection.End();
            throw;
        }
    }
}

[[noreturn]] void WrongAnswer() { Fail("an answer of the wrong kind from the helper process"); }

// A local-memory block of this process holding text and a NUL; null when there is no memory for it.
HLOCAL TextBlockWith(const std::vector<uint8_t>& text) {
    HLOCAL block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, text.size() + 1);
    if (!block) return nullptr;
    if (void* address = LocalLock(block)) {
        if (!text.empty()) std::memcpy(address, text.data(), text.size());
        LocalUnlock(block);
        return block;
    }
    LocalFree(block);
    return nullptr;
}

// What a fault message says, raised as the in-process guard raises it.
void RaiseIfFault(const helper::TMessage& answer, const char* entryName, const std::string& fileName) {
    if (const auto* fault = std::get_if<helper::TFault>(&answer))
        spi_detail::RaisePluginFault(entryName, fileName,
                                     {fault->Code, reinterpret_cast<const void*>(static_cast<uintptr_t>(fault->Address))});
}

class THelperInSPI final : public TInSPI {
public:
    THelperInSPI(TSPIDescription description, std::shared_ptr<THelperPool> pool)
        : TInSPI(std::move(description)), FPool(std::move(pool)) {}

    int IsSupported(const char* fileName, uintptr_t data) const override {
        helper::TIsSupported request;
        request.FileName = fileName ? fileName : "";
        const auto* head = reinterpret_cast<const uint8_t*>(data);
        request.Head.assign(head, head + helper::kHeadBytes);
        // A plug-in set aside declines, so that the next candidate is tried.
        if (SetAside(FileName())) return 0;
        return ThroughHelper(*FPool, kIsSupported.Name, FileName(), false, [&](TSpiHelper& connection) {
            const helper::TMessage answer = connection.Call(
                FileName(),
                [&](int32_t plugin) {
                    request.Plugin = plugin;
                    return TRequest(std::move(request));
                },
                CallLimit());
            RaiseIfFault(answer, kIsSupported.Name, FileName());
            const auto* result = std::get_if<helper::TResult>(&answer);
            if (!result) WrongAnswer();
            return static_cast<int>(result->Value);
        });
    }

    int GetPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo& info) const override {
        if (!InMemory(flag, length)) return kResultNotImplemented;
        return ThroughHelper(*FPool, kGetPictureInfo.Name, FileName(), false, [&](TSpiHelper& connection) {
            const helper::TMessage answer = connection.Call(
                FileName(),
                [&](int32_t plugin) {
                    return TRequest(helper::TGetPictureInfo{plugin, DataSection(connection, buffer, length, true)});
                },
                CallLimit());
            RaiseIfFault(answer, kGetPictureInfo.Name, FileName());
            const auto* reply = std::get_if<helper::TPictureInfo>(&answer);
            if (!reply) WrongAnswer();
            info = TPictureInfo{};
            info.Left = reply->Left;
            info.Top = reply->Top;
            info.Width = reply->Width;
            info.Height = reply->Height;
            info.XDensity = reply->XDensity;
            info.YDensity = reply->YDensity;
            info.ColorDepth = reply->ColorDepth;
            // A text only with a result of 0: the loader takes it only then.
            if (reply->Text && reply->Result == 0) info.HInfo = TextBlockWith(*reply->Text);
            return DataResult(connection, reply->Result);
        });
    }

    int GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                   TProgressCallback progress, intptr_t progressData) const override {
        if (!InMemory(flag, length)) return kResultNotImplemented;
        bitmapInfo = nullptr;
        bits = nullptr;
        // The blocks as local-memory blocks of this process, as a plug-in in process gives them.
        return PictureThroughHelper(buffer, length, progress, progressData,
                                    [&](std::span<const uint8_t> info, std::span<const uint8_t> pixels) {
                                        TLocalMemory infoBlock(LocalBlockWith(info.data(), info.size()));
                                        TLocalMemory pixelBlock(LocalBlockWith(pixels.data(), pixels.size()));
                                        if (!infoBlock || !pixelBlock) return kResultOutOfMemory;
                                        bitmapInfo = infoBlock.Release();
                                        bits = pixelBlock.Release();
                                        return 0;
                                    });
    }

    int GetPictureBlocks(const char* buffer, intptr_t length, TProgressCallback progress, intptr_t progressData,
                         const TTakeBlocks& take) const override {
        if (length < 0) return kResultNotImplemented;
        return PictureThroughHelper(buffer, length, progress, progressData,
                                    [&](std::span<const uint8_t> info, std::span<const uint8_t> pixels) {
                                        take(info, pixels, false);
                                        return 0;
                                    });
    }

    int GetPreview(const char*, intptr_t, int, HLOCAL&, HLOCAL&, TProgressCallback, intptr_t) const override {
        // The helper runs the entry points the program uses; previews are not among them.
        throw ESPIInvalidAPI(kSPIInvalidAPIFormat, {kGetPreview.Name, FileName()});
    }

private:
    // Only data in memory goes to the helper: a file name would be read by another process.
    static bool InMemory(int flag, intptr_t length) { return (flag & 7) == kDataInMemory && length >= 0; }

    // keepLarge: for GetPictureInfo, which the loader follows with GetPicture of the same bytes.
    static helper::TSection DataSection(TSpiHelper& connection, const char* buffer, intptr_t length, bool keepLarge) {
        // The plug-in may read kIsSupportedBytes at the address it gets, as it may in process.
        const uint64_t bytes = std::max<uint64_t>(static_cast<uint64_t>(length), kIsSupportedBytes);
        return connection.SectionForHelper(buffer, static_cast<uint64_t>(length), bytes, keepLarge);
    }

    // A result of the plug-in's, after a call that carried the picture's bytes.
    static int DataResult(TSpiHelper& connection, int32_t result) {
        if (result == kResultOutOfMemory) connection.LetDataSectionGo();
        return static_cast<int>(result);
    }

    // GetPicture through the helper, and use(info, pixels) of the two blocks where the helper left
    // them, in a section of its own; use's result is the call's. A plug-in that gave no blocks
    // gives 0 and no use: the caller declines the picture.
    template <class Use>
    int PictureThroughHelper(const char* buffer, intptr_t length, TProgressCallback progress, intptr_t progressData,
                             Use use) const {
        return ThroughHelper(*FPool, kGetPicture.Name, FileName(), true, [&](TSpiHelper& connection) {
            const helper::TMessage answer = connection.Call(
                FileName(),
                [&](int32_t plugin) {
                    return TRequest(helper::TGetPicture{plugin, DataSection(connection, buffer, length, false)});
                },
                PictureCallLimit(),
                [&](int num, int denom) {
                    if (PluginStopAsked()) return 1;
                    return progress ? progress(num, denom, progressData) : 0;
                });
            RaiseIfFault(answer, kGetPicture.Name, FileName());
            const auto* reply = std::get_if<helper::TPicture>(&answer);
            if (!reply) WrongAnswer();
            if (reply->Result != 0) return DataResult(connection, reply->Result);
            if (reply->Blocks.Bytes == 0) return 0;
            const TSpiHelper::TBlocksView view = connection.BlocksOf(*reply);
            // The helper keeps its own view of a kept section, so its bytes may change while they
            // are read here. What is parsed is copied first: the BITMAPINFO block, and compressed
            // pixel data, which is walked command by command. Uncompressed pixels are read in place,
            // where a byte that changes changes only its pixel.
            const std::vector<uint8_t> info(view.Base, view.Base + reply->InfoBytes);
            const std::span<const uint8_t> pixels(view.Base + helper::PixelOffset(reply->InfoBytes),
                                                  static_cast<size_t>(reply->BitsBytes));
            if (Uncompressed(info)) return use(std::span<const uint8_t>(info), pixels);
            const std::vector<uint8_t> data(pixels.begin(), pixels.end());
            return use(std::span<const uint8_t>(info), std::span<const uint8_t>(data));
        });
    }

    // Whether a BITMAPINFO block says its pixels are stored uncompressed (as plain or masked
    // values); a block too short to say is read as a copy.
    static bool Uncompressed(const std::vector<uint8_t>& info) {
        constexpr size_t kCompressionAt = 16;
        if (info.size() < kCompressionAt + 4) return false;
        const uint32_t compression = uint32_t{info[kCompressionAt]} | uint32_t{info[kCompressionAt + 1]} << 8 |
                                     uint32_t{info[kCompressionAt + 2]} << 16 | uint32_t{info[kCompressionAt + 3]} << 24;
        return compression == BI_RGB || compression == BI_BITFIELDS || compression == 6 /* BI_ALPHABITFIELDS */;
    }

    std::shared_ptr<THelperPool> FPool;
};

// The other kinds: only their description is used.
template <class Base>
class THelperSPI final : public Base {
public:
    THelperSPI(TSPIDescription description, std::shared_ptr<THelperPool> pool)
        : Base(std::move(description)), FPool(std::move(pool)) {}

private:
    std::shared_ptr<THelperPool> FPool;
};

}  // namespace

std::unique_ptr<TSPI> CreateHelperSPI(const std::string& fileName, std::string& refusal, THelperArch arch) {
    std::shared_ptr<THelperPool> pool = THelperPool::Acquire(arch);
    const helper::TLoaded loaded =
        ThroughHelper(*pool, kGetPluginInfo.Name, fileName, false, [&](TSpiHelper& connection) { return connection.Load(fileName); });
    if (loaded.Plugin < 0) {
        refusal = loaded.Refusal;
        return nullptr;
    }
    TSPIDescription description;
    description.FileName = fileName;
    description.APIVersion = loaded.Kind;
    description.PluginName = loaded.Description;
    description.HelperBits = arch == THelperArch::X64 ? 64 : 32;
    for (const auto& [pattern, type] : loaded.Formats) {
        description.ExtNames.Add(pattern);
        description.FileTypes.Add(type);
    }
    if (description.APIVersion == kKindImportFilter)
        return std::make_unique<THelperInSPI>(std::move(description), std::move(pool));
    if (description.APIVersion == kKindArchive)
        return std::make_unique<THelperSPI<TAmSPI>>(std::move(description), std::move(pool));
    if (description.APIVersion == kKindExport)
        return std::make_unique<THelperSPI<TXnSPI>>(std::move(description), std::move(pool));
    return std::make_unique<THelperSPI<TSPI>>(std::move(description), std::move(pool));
}

THelperWorker::THelperWorker(int worker) : FOuter(tWorker) { tWorker = worker; }

THelperWorker::~THelperWorker() {
    // The program's helpers (worker 0) stay for the program's later calls.
    if (tWorker != 0)
        for (const THelperArch arch : {THelperArch::X86, THelperArch::X64})
            if (const std::shared_ptr<THelperPool> pool = THelperPool::Existing(arch)) pool->EndWorker(tWorker);
    tWorker = FOuter;
}

namespace spi_detail {

namespace {

// Runs look on the calling thread's helper of the architecture, under its lock, when it has one;
// otherwise gives empty.
template <class Look>
auto WithThisThreadsHelper(THelperArch arch, Look look) -> decltype(look(std::declval<TSpiHelper&>())) {
    const std::shared_ptr<THelperPool> pool = THelperPool::Existing(arch);
    TSpiHelper* helper = pool ? pool->Find(tWorker) : nullptr;
    if (!helper) return {};
    const std::lock_guard<std::mutex> lock(helper->CallLock());
    return look(*helper);
}

}  // namespace

unsigned long HelperProcessId(THelperArch arch) {
    return WithThisThreadsHelper(arch, [](TSpiHelper& helper) { return helper.Id(); });
}

int RunningHelpers(THelperArch arch) {
    const std::shared_ptr<THelperPool> pool = THelperPool::Existing(arch);
    return pool ? pool->Running() : 0;
}

int KeptDataSectionUses() { return gKeptSectionUses[0].load(); }
int KeptBlocksSectionUses() { return gKeptSectionUses[1].load(); }

bool HelperInJob(THelperArch arch) {
    return WithThisThreadsHelper(arch, [](TSpiHelper& helper) {
        const THelperProcess* process = helper.Current();
        BOOL inJob = FALSE;
        return process && IsProcessInJob(process->Process(), nullptr, &inJob) && inJob;
    });
}

void ForgetFailedHelperStart() { ForgetFailedStarts(); }

std::string HelperPipeName(THelperArch arch) {
    return WithThisThreadsHelper(arch, [](TSpiHelper& helper) {
        const THelperProcess* process = helper.Current();
        return process ? Utf8FromWide(process->PipeName()) : std::string();
    });
}

std::string HelperPipeAccess(THelperArch arch) { return HelperPipeSecurity(DACL_SECURITY_INFORMATION, arch); }

std::string HelperPipeOwner(THelperArch arch) { return HelperPipeSecurity(OWNER_SECURITY_INFORMATION, arch); }

std::string HelperPipeSecurity(unsigned long parts, THelperArch arch) {
    return WithThisThreadsHelper(arch, [parts](TSpiHelper& helper) {
        const THelperProcess* process = helper.Current();
        if (!process) return std::string();
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(process->Pipe(), SE_KERNEL_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
            ERROR_SUCCESS)
            return std::string();
        wchar_t* text = nullptr;
        std::string result;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) {
            result = Utf8FromWide(text);
            LocalFree(text);
        }
        LocalFree(descriptor);
        return result;
    });
}

}  // namespace spi_detail
}  // namespace velmira
