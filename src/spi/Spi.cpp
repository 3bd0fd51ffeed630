#include "Spi.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "AnsiText.h"
#include "DecodedBlocks.h"
#include "base/WinText.h"

namespace velmira {

// ---- TSPI ----

TSPI::TSPI(const std::string& fileName) : FHandle(TModule::Load(fileName)) {
    if (!FHandle) throw ESPIFOpenErrorSPI(kSPIFOpenErrorFormat, {fileName});
    FFileName = FHandle.FileName();
    if (FFileName.empty()) FFileName = fileName;
    FGetPluginInfo = Lookup(kGetPluginInfo);
    FAPIVersion = InfoText(kInfoKind).value_or(std::string());
    FPluginName = InfoText(kInfoDescription).value_or(std::string());
    // A pair enters the lists only when both numbers give a text; the type name is not asked
    // for when the pattern gives nothing.
    for (int k = 0; k < kMaxFormats; ++k) {
        std::optional<std::string> pattern = InfoText(kInfoFirstPattern + 2 * k);
        if (!pattern) break;
        std::optional<std::string> type = InfoText(kInfoFirstPattern + 2 * k + 1);
        if (!type) break;
        FExtNames.Add(std::move(*pattern));
        FFileTypes.Add(std::move(*type));
    }
}

TSPI::TSPI(TSPIDescription description)
    : FFileName(std::move(description.FileName)),
      FAPIVersion(std::move(description.APIVersion)),
      FPluginName(std::move(description.PluginName)),
      FExtNames(std::move(description.ExtNames)),
      FFileTypes(std::move(description.FileTypes)),
      FHelperBits(description.HelperBits) {}

TSPI::~TSPI() = default;

int TSPI::GetPluginInfo(int infoNo, char* buffer, int bufferLength) const {
    if (RunsInHelper()) return DescribedInfo(infoNo, buffer, bufferLength);
    return Forward(kGetPluginInfo, FGetPluginInfo, infoNo, buffer, bufferLength);
}

// The text of an info number from the description, in the ANSI code page, as the plug-in gave it
// when it was read: the length copied, 0 for a number it gave nothing for.
int TSPI::DescribedInfo(int infoNo, char* buffer, int bufferLength) const {
    const std::string* text = nullptr;
    if (infoNo == kInfoKind)
        text = &FAPIVersion;
    else if (infoNo == kInfoDescription)
        text = &FPluginName;
    else if (infoNo >= kInfoFirstPattern) {
        const int k = (infoNo - kInfoFirstPattern) / 2;
        if (k < FExtNames.Count()) text = (infoNo - kInfoFirstPattern) % 2 == 0 ? &FExtNames[k] : &FFileTypes[k];
    }
    if (!text || !buffer || bufferLength <= 0) return 0;
    const std::string ansi = AnsiFromUtf8(*text);
    const size_t copied = std::min(ansi.size(), static_cast<size_t>(bufferLength - 1));
    std::memcpy(buffer, ansi.data(), copied);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
}

std::optional<std::string> TSPI::InfoText(int infoNo) const {
    char buffer[kInfoBufferBytes] = {};
    if (GetPluginInfo(infoNo, buffer, kInfoBufferLength) <= 0) return std::nullopt;
    // Up to the first NUL; a plug-in that fills the whole buffer gives all of it.
    return Utf8FromAnsi(std::string_view(buffer, strnlen(buffer, kInfoBufferBytes)));
}

// ---- TInSPI ----

TInSPI::TInSPI(const std::string& fileName) : TSPI(fileName) {
    FIsSupported = Lookup(kIsSupported);
    FGetPictureInfo = Lookup(kGetPictureInfo);
    FGetPicture = Lookup(kGetPicture);
    FGetPreview = Lookup(kGetPreview);
}

TInSPI::~TInSPI() = default;

#if defined(_WIN64)
namespace {

// Whether handle is an allocated local-memory block with something in it. The system answers 0
// for a value that is no block, where its flags may still look valid.
bool IsLiveLocalBlock(HLOCAL handle) { return handle && LocalSize(handle) != 0; }

HLOCAL HandleAt(const unsigned char* record, size_t offset) {
    HLOCAL handle;
    std::memcpy(&handle, record + offset, sizeof handle);
    return handle;
}

}  // namespace

// 64-bit plug-ins come with two layouts of the record: the handle at 24 (the interface's own) or
// at 22 (packed). The plug-in fills a zeroed record with room to spare; the handle is taken from
// 24, and from 22 only where that one is a live block and the one at 24 is not. A value that is
// no block is never handed on, so nothing locks or frees it.
int TInSPI::GetPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo& info) const {
    alignas(TPictureInfo) unsigned char room[kPictureInfoRoom] = {};
    const int result =
        Forward(kGetPictureInfo, FGetPictureInfo, buffer, length, flag, reinterpret_cast<TPictureInfo*>(room));
    std::memcpy(&info, room, offsetof(TPictureInfo, HInfo));
    const HLOCAL aligned = HandleAt(room, offsetof(TPictureInfo, HInfo));
    const HLOCAL packed = HandleAt(room, kPackedInfoHandleOffset);
    if (IsLiveLocalBlock(aligned))
        info.HInfo = aligned;
    else if (IsLiveLocalBlock(packed))
        info.HInfo = packed;
    else
        info.HInfo = nullptr;
    return result;
}
#else
int TInSPI::GetPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo& info) const {
    return Forward(kGetPictureInfo, FGetPictureInfo, buffer, length, flag, &info);
}
#endif

int TInSPI::IsSupported(const char* fileName, uintptr_t data) const {
    return Forward(kIsSupported, FIsSupported, fileName, data);
}

int TInSPI::GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                       TProgressCallback progress, intptr_t progressData) const {
    return Forward(kGetPicture, FGetPicture, buffer, length, flag, &bitmapInfo, &bits, progress, progressData);
}

int TInSPI::GetPreview(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                       TProgressCallback progress, intptr_t progressData) const {
    return Forward(kGetPreview, FGetPreview, buffer, length, flag, &bitmapInfo, &bits, progress, progressData);
}

int TInSPI::GetPictureBlocks(const char* buffer, intptr_t length, TProgressCallback progress, intptr_t progressData,
                             const TTakeBlocks& take) const {
    HLOCAL info = nullptr, bits = nullptr;
    const int result = GetPicture(buffer, length, kDataInMemory, info, bits, progress, progressData);
    if (result != 0) return result;
    TDecodedBlocks blocks(info, bits);
    if (blocks.Lock()) take(blocks.Info(), blocks.Bits(), true);
    return 0;
}

// ---- The picture text ----

std::string TakePictureText(HLOCAL handle) { return spi_detail::TakePictureText(handle, &Utf8FromAnsi); }

std::string spi_detail::TakePictureText(HLOCAL handle, std::string (*convert)(std::string_view)) {
    const TLocalMemory block(handle);
    const TLocalLock lock(block.Get());  // unlocked before the block is freed
    const auto* text = static_cast<const char*>(lock.Address());
    if (!text) return {};
    return convert(std::string_view(text, strnlen(text, LocalSize(block.Get()))));
}

// ---- CreateSPI ----

namespace {

// Chosen by the kind text exactly as given: "00in" is no import filter.
TSPIClass ClassForKind(const std::string& kind) {
    if (kind == kKindImportFilter) return TSPIClass::Of<TInSPI>();
    if (kind == kKindArchive) return TSPIClass::Of<TAmSPI>();
    if (kind == kKindExport) return TSPIClass::Of<TXnSPI>();
    return TSPIClass::Of<TSPI>();
}

}  // namespace

std::unique_ptr<TSPI> CreateSPI(const std::string& fileName, std::string& refusal) {
    try {
        const std::unique_ptr<TSPI> probe = TSPIClass::Of<TSPI>().Create(fileName);
        // The result loads the library a second time while the probe still holds it; the probe
        // goes when this returns, whether the result was built or not.
        return ClassForKind(probe->APIVersion()).Create(fileName);
    } catch (const ESPIInvalidSPI& e) {
        refusal = e.Message();
    } catch (const ESPIFOpenErrorSPI& e) {
        refusal = e.Message() + " (" + ErrorText(TModule::LastLoadError(), fileName) + ")";
    }
    return nullptr;
}

std::unique_ptr<TSPI> CreateSPI(const std::string& fileName) {
    std::string refusal;
    return CreateSPI(fileName, refusal);
}

namespace {
std::atomic<const std::atomic<bool>*> gPluginStop{nullptr};
}  // namespace

void SetPluginStop(const std::atomic<bool>* stop) { gPluginStop.store(stop); }

bool PluginStopAsked() {
    const std::atomic<bool>* stop = gPluginStop.load();
    return stop && stop->load();
}

bool PluginStopWatched() { return gPluginStop.load() != nullptr; }

}  // namespace velmira
