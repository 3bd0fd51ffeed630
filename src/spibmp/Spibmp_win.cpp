#include "Spibmp.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "FileImage.h"
#include "base/SysUtils.h"
#include "spi/AnsiText.h"
#include "spi/Spis.h"

namespace velmira {

// ---- TInSPIAble ----

// The two blocks a plug-in in this process handed over, by the rule of every decode's answer
// (TDecodedBlocks): both there, two blocks, each giving an address. Both are unlocked and freed
// when it goes, but for a bits block handed on with TakeBits, which is then its taker's.
class TInSPIAble::TOwnBlocks {
public:
    TOwnBlocks(HLOCAL info, HLOCAL bits) : FInfo(info), FBits(bits) {}
    ~TOwnBlocks() {
        if (FInfoAddress) LocalUnlock(FInfo);
        if (FBitsAddress) LocalUnlock(FBits);
        if (FInfo) LocalFree(FInfo);
        if (FBits && FBits != FInfo) LocalFree(FBits);
    }
    TOwnBlocks(const TOwnBlocks&) = delete;
    TOwnBlocks& operator=(const TOwnBlocks&) = delete;

    // Locks the bits, then the info; false when they are not a decode's blocks.
    bool Lock() {
        if (!FInfo || !FBits || FInfo == FBits) return false;
        FBitsAddress = static_cast<uint8_t*>(LocalLock(FBits));
        if (!FBitsAddress) return false;
        FInfoAddress = static_cast<const uint8_t*>(LocalLock(FInfo));
        return FInfoAddress != nullptr;
    }
    std::span<const uint8_t> Info() const { return {FInfoAddress, LocalSize(FInfo)}; }
    std::span<const uint8_t> Bits() const { return {FBitsAddress, LocalSize(FBits)}; }

    std::shared_ptr<uint8_t[]> TakeBits() {
        if (!FBitsAddress) return nullptr;
        const HLOCAL bits = std::exchange(FBits, nullptr);
        return std::shared_ptr<uint8_t[]>(std::exchange(FBitsAddress, nullptr), [bits](uint8_t*) {
            LocalUnlock(bits);
            LocalFree(bits);
        });
    }

private:
    HLOCAL FInfo;
    HLOCAL FBits;
    const uint8_t* FInfoAddress = nullptr;
    uint8_t* FBitsAddress = nullptr;
};

void TInSPIAble::LoadNamed(const std::string& fileName, const std::function<void()>& load) {
    FFileExt = ExtractFileExt(fileName);
    FFileName = fileName;
    try {
        load();
    } catch (...) {
        FFileExt.clear();
        FFileName.clear();
        throw;
    }
    FFileExt.clear();
    FFileName.clear();
}

void TInSPIAble::LoadFromFile(const std::string& fileName) {
    LoadNamed(fileName, [&] { FLoadFromFileProc(FGraphic, fileName); });
}

void TInSPIAble::LoadFromStreamWithName(TStream& stream, const std::string& fileName) {
    LoadNamed(fileName, [&] { LoadFromStream(stream); });
}

void TInSPIAble::LoadFromStream(TStream& stream) {
    // A memory stream is used in place. Any other stream is read by the graphic's reader where it
    // is, and into memory, whole and once, only when a plug-in needs its bytes.
    auto* memory = dynamic_cast<TMemoryStream*>(&stream);
    std::unique_ptr<TMemoryStream> copy;
    auto inMemory = [&]() -> TMemoryStream& {
        if (!memory) {
            copy = std::make_unique<TMemoryStream>();
            copy->LoadFromStream(stream);
            memory = copy.get();
        }
        return *memory;
    };
    std::exception_ptr readerError, pluginFault;
    auto byPlatform = [&] { return LoadByPlatform(memory ? static_cast<TStream&>(*memory) : stream, readerError); };
    auto byPlugins = [&] { return LoadByPlugins(inMemory, pluginFault); };
    const bool loaded = PlatformFirst() ? byPlatform() || byPlugins() : byPlugins() || byPlatform();
    copy.reset();
    if (loaded) return;
    if (pluginFault) std::rethrow_exception(pluginFault);
    if (readerError) std::rethrow_exception(readerError);
    throw EInvalidGraphic(kUnknownPictureFormatMessage);
}

bool TInSPIAble::PlatformFirst() const {
    return FFileExt.empty() || AsciiUpperCase(std::string_view(FFileExt).substr(1)) == AsciiUpperCase(FDefaultExt);
}

bool TInSPIAble::LoadByPlatform(TStream& stream, std::exception_ptr& readerError) {
    try {
        stream.SetPosition(0);
        FLoadFromStreamProc(FGraphic, stream);
        return true;
    } catch (const EDamagedGraphic&) {
        readerError = std::current_exception();
        return false;
    } catch (const Exception&) {
        return false;
    }
}

bool TInSPIAble::LoadByPlugins(const std::function<TMemoryStream&()>& inMemory, std::exception_ptr& pluginFault) {
    TSPIs* const spis = SusiePlugins();
    if (!spis) return false;
    TList<TSPI*> candidates;
    spis->FindPluginList({TSPIClass::Of<TInSPI>()}, FFileExt, candidates);
    for (TSPI* spi : candidates) {
        try {
            if (LoadFromStreamBySPI(inMemory(), static_cast<TInSPI&>(*spi))) return true;
        } catch (const ESPIPluginFault&) {
            // A fault contained, a helper that ended: this plug-in's try failed, the next may read it.
            if (!pluginFault) pluginFault = std::current_exception();
        }
    }
    return false;
}

bool TInSPIAble::LoadFromStreamBySPI(TMemoryStream& stream, TInSPI& spi) {
    const uint8_t* const data = stream.Memory();
    const size_t size = static_cast<size_t>(stream.Size());
    bool done = TryPlugin(spi, data, size);
    if (!done && FPrefixRetry && size > kPrefixBytes) done = TryPlugin(spi, data + kPrefixBytes, size - kPrefixBytes);
    return done;
}

bool TInSPIAble::TryPlugin(TInSPI& spi, const uint8_t* data, size_t length) {
    bool done = false;
    TPictureInfoRec info;
    // A plug-in may read kIsSupportedBytes at the address it gets: shorter data is handed over
    // in a zero-filled buffer of that size, with its real length.
    std::array<uint8_t, kIsSupportedBytes> shortData{};
    const uint8_t* address = data;
    if (length < shortData.size()) {
        if (length > 0) std::memcpy(shortData.data(), data, length);
        address = shortData.data();
    }
    const char* const buffer = reinterpret_cast<const char*>(address);
    const intptr_t size = static_cast<intptr_t>(length);

    if (spi.IsSupported(AnsiFileName(FFileName).c_str(), reinterpret_cast<uintptr_t>(address)) == 0) return false;

    TPictureInfo pictureInfo{};
    const int infoResult = spi.GetPictureInfo(buffer, size, kDataInMemory, pictureInfo);
    if (infoResult == 0) {
        info.Left = pictureInfo.Left;
        info.Top = pictureInfo.Top;
        info.Width = pictureInfo.Width;
        info.Height = pictureInfo.Height;
        info.XDensity = pictureInfo.XDensity;
        info.YDensity = pictureInfo.YDensity;
        info.ColorDepth = pictureInfo.ColorDepth;
        if (pictureInfo.HInfo) info.InfoText = TakePictureText(pictureInfo.HInfo);
        info.InfoValid = true;
    } else {
        // The text block is the caller's whatever the result: one handed over with a failure is
        // freed unread.
        const TLocalMemory unused(pictureInfo.HInfo);
    }

    bool taken = false;
    const auto receive = [&](std::span<const uint8_t> infoBlock, std::span<const uint8_t> bits, TOwnBlocks* own) {
        taken = true;
        FOwnBlocks = own;
        try {
            FLoadFromSPIProc(infoBlock, bits, info, done);
        } catch (...) {
            FOwnBlocks = nullptr;
            throw;
        }
        FOwnBlocks = nullptr;
    };
    const intptr_t progressData = reinterpret_cast<intptr_t>(this);
    int result;
    if (spi.RunsInHelper()) {
        // A view of the helper's blocks, valid while the receiver runs.
        result = spi.GetPictureBlocks(buffer, size, &ProgressCallback, progressData,
                                      [&](std::span<const uint8_t> infoBlock, std::span<const uint8_t> bits, bool) {
                                          receive(infoBlock, bits, nullptr);
                                      });
    } else {
        // The plug-in's own two blocks, which the receiver may keep the bits of.
        HLOCAL infoHandle = nullptr, bitsHandle = nullptr;
        result = spi.GetPicture(buffer, size, kDataInMemory, infoHandle, bitsHandle, &ProgressCallback, progressData);
        if (result == 0) {
            TOwnBlocks blocks(infoHandle, bitsHandle);
            if (blocks.Lock()) receive(blocks.Info(), blocks.Bits(), &blocks);
        }
    }
    return result == 0 && taken && done;
}

std::shared_ptr<uint8_t[]> TInSPIAble::TakeBits() { return FOwnBlocks ? FOwnBlocks->TakeBits() : nullptr; }

int __stdcall TInSPIAble::ProgressCallback(int, int, intptr_t) { return PluginStopAsked() ? 1 : 0; }

// ---- TSPIBitmap ----

TSPIBitmap::TSPIBitmap() : FLoader(std::make_unique<TInSPIAble>(*this)) {
    FLoader->SetDefaultExt("BMP");
    // The graphic's own file loading opens the file and calls this bitmap's LoadFromStream,
    // which comes back into the loader with the name still recorded.
    FLoader->SetLoadFromFileProc([](TGraphic& graphic, const std::string& fileName) {
        graphic.TGraphic::LoadFromFile(fileName);
    });
    // The plain bitmap reader, not this class's LoadFromStream, which leads back into the loader.
    FLoader->SetLoadFromStreamProc([](TGraphic& graphic, TStream& stream) {
        static_cast<TBitmap&>(graphic).TBitmap::LoadFromStream(stream);
    });
    FLoader->SetLoadFromSPIProc([this](std::span<const uint8_t> info, std::span<const uint8_t> bits,
                                       const TPictureInfoRec&, bool& done) { LoadBlocks(info, bits, done); });
}

TSPIBitmap::~TSPIBitmap() = default;

void TSPIBitmap::Assign(const TPersistent& source) {
    if (const auto* other = dynamic_cast<const TSPIBitmap*>(&source)) FPrefixRetry = other->FPrefixRetry;
    TBitmap::Assign(source);
}

void TSPIBitmap::LoadFromFile(const std::string& fileName) {
    FLoader->SetPrefixRetry(FPrefixRetry);
    FLoader->LoadFromFile(fileName);
}

void TSPIBitmap::LoadFromStream(TStream& stream) {
    FLoader->SetPrefixRetry(FPrefixRetry);
    FLoader->LoadFromStream(stream);
}

void TSPIBitmap::LoadFromStreamWithName(TStream& stream, const std::string& fileName) {
    FLoader->SetPrefixRetry(FPrefixRetry);
    FLoader->LoadFromStreamWithName(stream, fileName);
}

void TSPIBitmap::LoadFromSPI(std::span<const uint8_t> BMInfo, std::span<const uint8_t> PBM, const TPictureInfoRec&,
                             bool& Done) {
    LoadBlocks(BMInfo, PBM, Done);
}

namespace {

// Whether the blocks hold plain 24-bit rows: no compression, no masks.
bool PlainRgb24(std::span<const uint8_t> info, const spibmp::TFileImageLayout& layout) {
    constexpr size_t kCompressionAt = 16;
    const uint8_t* const c = info.data() + kCompressionAt;  // the header is at least 40 bytes long
    return layout.BitCount == 24 && (c[0] | c[1] | c[2] | c[3]) == 0;
}

}  // namespace

void TSPIBitmap::LoadBlocks(std::span<const uint8_t> BMInfo, std::span<const uint8_t> PBM, bool& Done) {
    spibmp::TFileImageLayout layout;
    const spibmp::TFileImageFault fault = spibmp::MeasureFileImage(BMInfo, PBM.size(), layout);
    if (fault == spibmp::TFileImageFault::kTooLarge)
        throw EOutOfMemory("The decoded picture of %d × %d pixels is too large: a bitmap holds at most %d MiB",
                           {std::to_string(layout.Width), std::to_string(std::abs(int64_t{layout.Height})),
                            std::to_string(kMaxPixelBytes >> 20)});
    if (fault != spibmp::TFileImageFault::kNone) return;
    if (PlainRgb24(BMInfo, layout)) {
        if (std::shared_ptr<uint8_t[]> pixels = FLoader->TakeBits()) {
            // The rows as the bitmap reader reads them, top first: rows stored from the bottom up
            // are turned over where they are. The padding, which the plug-in may have left as it
            // found it, is made zero.
            const int rows = static_cast<int>(std::abs(int64_t{layout.Height}));
            const size_t rowBytes = static_cast<size_t>(RowBytesFor(layout.Width));
            const size_t pixelBytes = static_cast<size_t>(layout.Width) * 3;
            uint8_t* const top = pixels.get();
            const auto row = [&](int y) { return top + rowBytes * static_cast<size_t>(y); };
            if (layout.Height > 0)
                for (int y = 0; y < rows / 2; ++y) std::swap_ranges(row(y), row(y) + rowBytes, row(rows - 1 - y));
            for (int y = 0; y < rows; ++y) std::memset(row(y) + pixelBytes, 0, rowBytes - pixelBytes);
            AdoptPixels(layout.Width, rows, std::move(pixels), PBM.size());
            Done = true;
            return;
        }
    }
    // What the reader rejects is a bad result of this plug-in, not the end of the load.
    try {
        spibmp::ReadFileImageParts(BMInfo, PBM, layout, *this);
    } catch (const EInvalidGraphic&) {
        return;
    }
    Done = true;
}

// The collection registers the import filters' formats for this class from the start, before
// any collection exists.
namespace {
const bool kDefaultGraphicSet = (TSPIs::SetDefaultGraphic(TGraphicClass::Of<TSPIBitmap>()), true);
}

}  // namespace velmira
