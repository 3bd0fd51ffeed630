// Picture loading through import-filter plug-ins. TInSPIAble offers a picture's bytes to a
// graphic's own reader and to the installed import filters; TSPIBitmap is the bitmap that loads
// through it, so that it opens every format an installed plug-in decodes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/Classes.h"
#include "base/Graphics.h"

namespace velmira {

class TInSPI;

// What a plug-in reported about a picture (its picture-information record) and its text.
struct TPictureInfoRec {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    uint16_t XDensity = 0;
    uint16_t YDensity = 0;
    int16_t ColorDepth = 0;
    std::string InfoText;    // UTF-8
    bool InfoValid = false;  // the numbers above were reported
};

// Receives a decoded picture: the plug-in's BITMAPINFO block and its pixel bits, each as long as
// the block is, valid only during the call. Sets Done when it took the picture.
using TLoadFromSPIProc = std::function<void(std::span<const uint8_t> BMInfo, std::span<const uint8_t> PBM,
                                            const TPictureInfoRec& Info, bool& Done)>;
// Loads a named file into the graphic.
using TLoadFromFileProc = void (*)(TGraphic& graphic, const std::string& fileName);
// The graphic's own reader: reads a picture from the stream's position; raises when it cannot.
using TLoadFromStreamProc = void (*)(TGraphic& graphic, TStream& stream);

inline constexpr char kUnknownPictureFormatMessage[] = "認識できない画像形式です";

// The data of a plug-in format may sit behind a prefix of this many bytes (a header written by
// another program); each plug-in is tried once more on the data after it.
inline constexpr size_t kPrefixBytes = 128;

class TInSPIAble {
public:
    // graphic is the owner; the loader keeps a reference to it.
    explicit TInSPIAble(TGraphic& graphic) : FGraphic(graphic) {}
    TInSPIAble(const TInSPIAble&) = delete;
    TInSPIAble& operator=(const TInSPIAble&) = delete;

    // A named load: the file's extension chooses which road goes first. The name and extension
    // are recorded for the span of the load and cleared however it ends.
    void LoadFromFile(const std::string& fileName);
    // A named load of a stream, as if it had been read from that file.
    void LoadFromStreamWithName(TStream& stream, const std::string& fileName);
    // Loads the whole content of the stream, from its first byte. The graphic's reader reads the
    // stream where it is; the bytes are read into memory (once, and only for a stream that is not
    // a memory stream already) when a plug-in is to be tried. When neither the graphic's reader
    // nor a plug-in reads the data, raises the first fault of a plug-in's call (ESPIPluginFault)
    // when there was one, else the reader's EDamagedGraphic when it took the data for its own
    // format, and otherwise EInvalidGraphic with kUnknownPictureFormatMessage. A plug-in call
    // that faults is a failed try of that plug-in: the next one is tried. Any other exception
    // from a plug-in call or from the receiver ends the load at once.
    void LoadFromStream(TStream& stream);
    // Tries one import filter on the stream's memory, and again past the prefix when allowed;
    // true when the receiver took a picture.
    bool LoadFromStreamBySPI(TMemoryStream& stream, TInSPI& spi);

    // The progress callback of every decode: lets the plug-in go on, unless the user asked the
    // run to stop (SetPluginStop).
    static int __stdcall ProgressCallback(int num, int denom, intptr_t data);

    const std::string& FileExt() const { return FFileExt; }
    const std::string& FileName() const { return FFileName; }
    const std::string& DefaultExt() const { return FDefaultExt; }
    void SetDefaultExt(std::string extension) { FDefaultExt = std::move(extension); }
    bool PrefixRetry() const { return FPrefixRetry; }
    void SetPrefixRetry(bool value) { FPrefixRetry = value; }
    void SetLoadFromFileProc(TLoadFromFileProc proc) { FLoadFromFileProc = proc; }
    void SetLoadFromStreamProc(TLoadFromStreamProc proc) { FLoadFromStreamProc = proc; }
    void SetLoadFromSPIProc(TLoadFromSPIProc proc) { FLoadFromSPIProc = std::move(proc); }
    // While the receiver runs on the blocks of a plug-in in this process: hands the bits block over
    // to the caller, locked, as memory it owns from now on (the last copy of the pointer unlocks
    // and frees the block), so that the picture is kept where the plug-in decoded it. Null for
    // the view of a helper's blocks, at any other time, and after the first call.
    std::shared_ptr<uint8_t[]> TakeBits();

private:
    // Records the name and its extension for the span of load, and clears them however it ends.
    void LoadNamed(const std::string& fileName, const std::function<void()>& load);
    bool PlatformFirst() const;
    // The graphic's reader; keeps its error when it took the data for its own.
    bool LoadByPlatform(TStream& stream, std::exception_ptr& readerError);
    // The import filters, on the bytes that inMemory gives the first time they are needed.
    // A plug-in call that faults is a failed try; the first fault is kept in pluginFault.
    bool LoadByPlugins(const std::function<TMemoryStream&()>& inMemory, std::exception_ptr& pluginFault);
    bool TryPlugin(TInSPI& spi, const uint8_t* data, size_t length);

    TGraphic& FGraphic;
    std::string FFileExt;     // with its dot; empty outside a named load
    std::string FFileName;    // empty outside a named load
    std::string FDefaultExt;  // without dot: files of this extension go to the graphic's reader first
    TLoadFromFileProc FLoadFromFileProc = nullptr;
    TLoadFromStreamProc FLoadFromStreamProc = nullptr;
    TLoadFromSPIProc FLoadFromSPIProc;
    bool FPrefixRetry = false;
    class TOwnBlocks;
    TOwnBlocks* FOwnBlocks = nullptr;  // the blocks the receiver runs on, when they are this process's
};

// A bitmap that reads bitmap files with its own reader and every other format through the
// installed import filters. After any load it is an ordinary bitmap.
class TSPIBitmap : public TBitmap {
public:
    TSPIBitmap();
    ~TSPIBitmap() override;
    TSPIBitmap(const TSPIBitmap&) = delete;
    TSPIBitmap& operator=(const TSPIBitmap&) = delete;

    TGraphicClass ClassType() const override { return TGraphicClass::Of<TSPIBitmap>(); }
    // Copies a picture; from another TSPIBitmap also its prefix setting.
    void Assign(const TPersistent& source) override;
    void LoadFromFile(const std::string& fileName) override;
    void LoadFromStream(TStream& stream) override;
    virtual void LoadFromStreamWithName(TStream& stream, const std::string& fileName);

    // The receiver of a decoded picture: reads the blocks with the bitmap reader as it reads their
    // file image, straight from the blocks. Leaves Done false, taking nothing, when the blocks are
    // not a whole bitmap or the reader rejects them, so that the next try goes on; raises
    // EOutOfMemory for a whole picture too large for a bitmap.
    void LoadFromSPI(std::span<const uint8_t> BMInfo, std::span<const uint8_t> PBM, const TPictureInfoRec& Info,
                     bool& Done);

    // Whether plug-ins get a second try past a 128-byte prefix; true at first.
    bool PrefixRetry() const { return FPrefixRetry; }
    void SetPrefixRetry(bool value) { FPrefixRetry = value; }
    const TInSPIAble& Loader() const { return *FLoader; }

private:
    // LoadFromSPI; where the loader hands over the bits block (TInSPIAble::TakeBits), a picture of
    // plain 24-bit rows becomes this bitmap's pixels in that block, turned top-down in place, so
    // that only one copy of the picture is ever in memory or in the address space.
    void LoadBlocks(std::span<const uint8_t> BMInfo, std::span<const uint8_t> PBM, bool& Done);

    std::unique_ptr<TInSPIAble> FLoader;
    bool FPrefixRetry = true;
};

}  // namespace velmira
