// TIFF pictures through libtiff: the first page, decoded by libtiff's RGBA reader (every
// photometric layout it knows, 16 bits rounded to 8) a band of whole strips or tiles at a time,
// laid onto white; the orientation tag turns it upright. A Deflate strip or tile must hold a whole
// zlib stream with its checksum, which libtiff does not ask.
//
// libtiff holds a whole strip twice, its bytes from the file and its decoded rows, besides the
// band's raster: a picture stored in one strip would cost several times its bitmap. So a strip
// larger than a band, uncompressed, LZW, Deflate or PackBits, of a layout whose rows stand on
// their own (one plane, no YCbCr subsampling), is read here a piece of its bytes at a time and
// decoded row after row, and libtiff's RGBA reader turns each band of rows into pixels with its
// own routine for the layout: the pixels are the ones libtiff's reading of the strip gives. Every
// other layout is read by libtiff, and what it holds for it counts toward the bound.
#include <tiffio.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "PhotoReaders.h"
#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

namespace {

// The largest single block libtiff may allocate: a strip or tile of a picture at the bound.
constexpr tmsize_t kMaxTiffBlock = tmsize_t{1} << 30;
// libtiff's reader fills a raster of four bytes a pixel: a band of about this many bytes, of whole
// strips or tiles (a strip split between two bands would be decoded twice), at least one; a strip
// read here row after row, a band of about this many bytes of rows.
constexpr int64_t kBandBytes = int64_t{1} << 20;
// A strip read here is read from the file a piece of this many bytes at a time.
constexpr size_t kPieceBytes = 64 * 1024;

int64_t Sum(std::initializer_list<int64_t> sizes) {
    int64_t sum = 0;
    for (int64_t size : sizes) sum = size > INT64_MAX - sum ? INT64_MAX : sum + size;
    return sum;
}

int64_t Signed(uint64_t size) { return size > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(size); }

class TTiffSource final : public TPhotoSource {
public:
    TTiffSource(std::unique_ptr<TStream> file, const std::string& fileName);
    void ReadRows(const std::vector<int>& rows, const TRowSink& take) override;

private:
    [[noreturn]] void Fail() const;
    std::string Reason(std::string text) const;
    void CheckDeflateStreams(uint32_t first, uint32_t count);
    void CheckDeflateStream(uint32_t block, bool tiled);
    bool ReadsStripsItself(uint16_t compression, uint32_t width, uint32_t height);
    void ReadBand(uint32_t first, uint32_t count, uint8_t* rows, uint32_t* raster);
    void StartStrip(uint32_t strip);
    void UndoPrediction(uint8_t* row) const;
    [[noreturn]] void FailWith(std::string reason);

    class TStripDecoder;
    class TRawStrip;
    class TPackBitsStrip;
    class TLzwStrip;
    class TDeflateStrip;

    static int OnError(TIFF*, void* user, const char* module, const char* format, va_list args);
    static int OnWarning(TIFF*, void* user, const char* module, const char* format, va_list args);
    static tmsize_t ReadData(thandle_t handle, void* data, tmsize_t size);
    static tmsize_t WriteData(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t SeekData(thandle_t handle, toff_t offset, int whence);
    static int CloseData(thandle_t) { return 0; }
    static toff_t SizeData(thandle_t handle);

    std::string FFileName;
    std::unique_ptr<TStream> FFile;
    mutable std::exception_ptr FStreamError;
    std::string FError;
    bool FStopped = false;
    bool FMadeUp = false;  // the JPEG codec made data up
    struct TClose {
        void operator()(TIFF* tiff) const { TIFFClose(tiff); }
    };
    std::unique_ptr<TIFF, TClose> FTiff;
    // libtiff's reader of the first page, set up with the header. A member after the file, so that
    // it is ended before the file is closed, also when the constructor raises after setting it up.
    struct TImage {
        TIFFRGBAImage Value{};
        bool Begun = false;
        TImage() = default;
        TImage(const TImage&) = delete;
        TImage& operator=(const TImage&) = delete;
        ~TImage() {
            if (Begun) TIFFRGBAImageEnd(&Value);
        }
    } FImage;
    uint32_t FBandRows = 0;
    bool FDeflate = false;  // the strips or tiles are zlib streams
    std::vector<uint8_t> FStreamIn, FStreamOut;  // a Deflate stream's check, a piece at a time
    // Strips read here row after row (FOwnStrips): their layout, and the strip being read.
    bool FOwnStrips = false;
    uint16_t FCompression = COMPRESSION_NONE, FPredictor = PREDICTOR_NONE;
    uint32_t FStripRows = 0;
    size_t FScanline = 0;  // the bytes of a stored row
    std::unique_ptr<TStripDecoder> FStrip;
    uint32_t FStripIndex = 0;
};

// The rows of one strip, decoded from its bytes as they are read from the file, a piece at a time.
class TTiffSource::TStripDecoder {
public:
    TStripDecoder(TTiffSource& source, const char* codec, uint32_t strip, uint64_t offset, uint64_t bytes)
        : FSource(source), FCodec(codec), FIndex(strip), FNext(offset), FLeft(bytes) {}
    virtual ~TStripDecoder() = default;
    TStripDecoder(const TStripDecoder&) = delete;
    TStripDecoder& operator=(const TStripDecoder&) = delete;
    // Writes the next count bytes of the strip's rows to out, or fails the read.
    virtual void Read(uint8_t* out, size_t count) = 0;
    // Once the strip's last row is out: what the coding asks of the rest of its bytes.
    virtual void Finish() {}

protected:
    // The next piece of the strip's bytes in FAt .. FEnd; false at the strip's end.
    bool More();
    bool NextByte(uint8_t& byte) {
        if (FAt == FEnd && !More()) return false;
        byte = *FAt++;
        return true;
    }
    // The strip's bytes not yet decoded.
    uint64_t Unread() const { return static_cast<uint64_t>(FEnd - FAt) + FLeft; }
    [[noreturn]] void Damaged(const std::string& what) const {
        FSource.FailWith(Format("the %s data of strip %d %s", {FCodec, std::to_string(FIndex), what}));
    }
    const uint8_t* FAt = nullptr;
    const uint8_t* FEnd = nullptr;

private:
    TTiffSource& FSource;
    const char* FCodec;
    uint32_t FIndex;
    uint64_t FNext, FLeft;  // where the bytes not yet read start, and how many there are
    std::vector<uint8_t> FPiece;
};

bool TTiffSource::TStripDecoder::More() {
    if (FLeft == 0) return false;
    if (FSource.Stopped()) throw EAbort("Stopped");
    const size_t size = static_cast<size_t>(std::min<uint64_t>(FLeft, kPieceBytes));
    if (FPiece.size() < size) FPiece.resize(kPieceBytes);
    FSource.FFile->Seek(static_cast<int64_t>(FNext), TSeekOrigin::soBeginning);
    size_t got = 0;
    while (got < size) {
        const int64_t n = FSource.FFile->Read(FPiece.data() + got, static_cast<int64_t>(size - got));
        if (n <= 0) FSource.FailWith("the file ends before its picture data does");
        got += static_cast<size_t>(n);
    }
    // Bytes stored with the lowest bit first are turned round before decoding, as libtiff does.
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(FSource.FTiff.get(), TIFFTAG_FILLORDER, &fillOrder);
    if (fillOrder == FILLORDER_LSB2MSB) TIFFReverseBits(FPiece.data(), static_cast<tmsize_t>(size));
    FNext += size, FLeft -= size;
    FAt = FPiece.data(), FEnd = FAt + size;
    return true;
}

// Uncompressed: the rows as they are stored.
class TTiffSource::TRawStrip final : public TStripDecoder {
public:
    using TStripDecoder::TStripDecoder;
    void Read(uint8_t* out, size_t count) override {
        while (count > 0) {
            if (FAt == FEnd && !More()) Damaged("ends before its rows do");
            const size_t n = std::min(count, static_cast<size_t>(FEnd - FAt));
            std::memcpy(out, FAt, n);
            out += n, FAt += n, count -= n;
        }
    }
};

// PackBits: runs of one byte and runs of bytes as they are, which may go on from one row to the
// next. A run past the strip's last byte is cut at it, as libtiff cuts it.
class TTiffSource::TPackBitsStrip final : public TStripDecoder {
public:
    TPackBitsStrip(TTiffSource& source, uint32_t strip, uint64_t offset, uint64_t bytes, uint64_t rowBytes)
        : TStripDecoder(source, "PackBits", strip, offset, bytes), FOut(rowBytes) {}
    void Read(uint8_t* out, size_t count) override {
        while (count > 0) {
            if (FRepeat > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(FRepeat, count));
                std::memset(out, FValue, n);
                out += n, count -= n, FRepeat -= n, FOut -= n;
                continue;
            }
            if (FCopy > 0) {
                if (FAt == FEnd && !More()) Damaged("ends before its rows do");
                const size_t n = static_cast<size_t>(std::min<uint64_t>({FCopy, count, static_cast<uint64_t>(FEnd - FAt)}));
                std::memcpy(out, FAt, n);
                out += n, count -= n, FAt += n, FCopy -= n, FOut -= n;
                continue;
            }
            uint8_t header = 0;
            if (!NextByte(header)) Damaged("ends before its rows do");
            const int n = static_cast<int8_t>(header);
            if (n == -128) continue;  // no run
            if (n < 0) {
                if (!NextByte(FValue)) Damaged("ends before its rows do");
                FRepeat = std::min<uint64_t>(static_cast<uint64_t>(1 - n), FOut);
            } else {
                FCopy = std::min<uint64_t>(static_cast<uint64_t>(n) + 1, FOut);
                if (Unread() < FCopy) Damaged("ends before its rows do");
            }
        }
    }

private:
    uint64_t FOut;  // the bytes of the strip's rows not yet out
    uint64_t FRepeat = 0, FCopy = 0;
    uint8_t FValue = 0;
};

// LZW with codes of 9 to 12 bits, highest bit first, as libtiff reads it: the data starts with a
// clear code, the code width grows a code early, and a table run past its last entry takes only
// a clear code or the end code next. The strip ends once its rows are out; an end code before
// that, or the end of its bytes, fails the read.
class TTiffSource::TLzwStrip final : public TStripDecoder {
public:
    TLzwStrip(TTiffSource& source, uint32_t strip, uint64_t offset, uint64_t bytes)
        : TStripDecoder(source, "LZW", strip, offset, bytes), FTable(kEntries), FString(kEntries) {
        for (unsigned c = 0; c < 256; ++c) FTable[c] = {0, 1, static_cast<uint8_t>(c), static_cast<uint8_t>(c)};
    }
    void Read(uint8_t* out, size_t count) override {
        TEntry* const table = FTable.data();
        while (count > 0) {
            if (FStringAt < FStringEnd) {
                const size_t n = std::min(count, FStringEnd - FStringAt);
                std::memcpy(out, FString.data() + FStringAt, n);
                out += n, count -= n, FStringAt += n;
                continue;
            }
            unsigned code = NextCode();
            if (code == kClear) {
                FFree = kFirst, FBits = 9;
                do code = NextCode();
                while (code == kClear);
                if (code == kEnd) Damaged("ends before its rows do");
                if (code > kEnd) Damaged("is damaged: a code not yet in its table");
                FOld = code;
                *out++ = static_cast<uint8_t>(code), --count;
                continue;
            }
            if (code == kEnd) Damaged("ends before its rows do");
            // A new entry: the previous string and the first byte of this one, which is the
            // previous string's first where this code is the entry being made.
            const int free = FFree;
            if (free < 0 || (code >= static_cast<unsigned>(free) && code != static_cast<unsigned>(free)))
                Damaged("is damaged: a code not yet in its table");
            const TEntry old = table[FOld];
            const uint8_t first = code == static_cast<unsigned>(free) ? old.First : table[code].First;
            table[free] = {static_cast<uint16_t>(FOld), static_cast<uint16_t>(old.Length + 1), old.First, first};
            FFree = free + 1;
            if (free + 1 > (1 << FBits) - 2) {
                FBits = std::min(FBits + 1, 12);
                if (free + 1 >= static_cast<int>(kEntries)) FFree = -1;
            }
            FOld = code;
            // The string, last byte first: straight into the row where it fits, else kept for
            // the rows after.
            TEntry entry = table[code];
            const size_t length = entry.Length;
            uint8_t* const to = length <= count ? out : FString.data();
            to[0] = entry.First;
            for (size_t i = length - 1; i > 0; --i) {
                to[i] = entry.Value;
                entry = table[entry.Prefix];
            }
            if (to == out) {
                out += length, count -= length;
            } else {
                FStringAt = 0, FStringEnd = length;
            }
        }
    }

private:
    static constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258;
    // Codes of 12 bits, and the 1023 entries past them that libtiff keeps (for old files).
    static constexpr size_t kEntries = 4096 + 1023;
    struct TEntry {
        uint16_t Prefix, Length;
        uint8_t First, Value;
    };
    // The next code; the bytes are taken a few at a time, and the strip fails only where it
    // ends before a code does.
    unsigned NextCode() {
        if (FHeld < FBits) [[unlikely]]
            Refill();
        FHeld -= FBits;
        return static_cast<unsigned>(FBuffer >> FHeld) & ((1u << FBits) - 1);
    }
    void Refill() {
        for (; FHeld <= 56; FHeld += 8) {
            if (FAt == FEnd && !More()) break;
            FBuffer = FBuffer << 8 | *FAt++;
        }
        if (FHeld < FBits) Damaged("ends before its rows do");
    }
    std::vector<TEntry> FTable;
    std::vector<uint8_t> FString;  // the last code's string
    size_t FStringAt = 0, FStringEnd = 0;
    int FFree = -1;  // the next entry; -1 before the first clear code and once the table is full
    int FBits = 9;
    unsigned FOld = 0;
    uint64_t FBuffer = 0;  // the last FHeld bits read, in its lowest bits
    int FHeld = 0;
};

// Deflate: a zlib stream, read to its end once the strip's rows are out, which must come within
// the strip's bytes with its checksum right.
class TTiffSource::TDeflateStrip final : public TStripDecoder {
public:
    TDeflateStrip(TTiffSource& source, uint32_t strip, uint64_t offset, uint64_t bytes)
        : TStripDecoder(source, "Deflate", strip, offset, bytes) {
        if (inflateInit(&FZ) != Z_OK) throw EOutOfMemory("Out of memory");
    }
    ~TDeflateStrip() override { inflateEnd(&FZ); }
    void Read(uint8_t* out, size_t count) override {
        while (count > 0) {
            const size_t n = std::min<size_t>(count, UINT32_MAX);
            Inflate(out, n, "ends before its rows do");
            out += n, count -= n;
        }
    }
    void Finish() override {
        std::vector<uint8_t> scratch(kPieceBytes);
        while (!FEnded) {
            FZ.next_out = scratch.data();
            FZ.avail_out = static_cast<uInt>(scratch.size());
            Step();
        }
    }

private:
    void Inflate(uint8_t* out, size_t count, const char* endedEarly) {
        FZ.next_out = out;
        FZ.avail_out = static_cast<uInt>(count);
        while (FZ.avail_out > 0) {
            if (FEnded) Damaged(endedEarly);
            Step();
        }
    }
    void Step() {
        if (FZ.avail_in == 0) {
            if (FAt == FEnd && !More()) Damaged("ends before its stream does");
            FZ.next_in = const_cast<Bytef*>(FAt);
            FZ.avail_in = static_cast<uInt>(FEnd - FAt);
            FAt = FEnd;
        }
        const int result = inflate(&FZ, Z_NO_FLUSH);
        if (result == Z_STREAM_END) FEnded = true;
        else if (result == Z_MEM_ERROR) throw EOutOfMemory("Out of memory");
        else if (result != Z_OK) Damaged(std::string("is damaged: ") + (FZ.msg ? FZ.msg : "bad data"));
    }
    z_stream FZ{};
    bool FEnded = false;
};

TTiffSource& Of(thandle_t handle) { return *static_cast<TTiffSource*>(static_cast<void*>(handle)); }

TTiffSource::TTiffSource(std::unique_ptr<TStream> file, const std::string& fileName)
    : FFileName(fileName), FFile(std::move(file)) {
    // Handlers of this file alone, so that pictures read at the same time keep their messages apart.
    struct TOptions {
        TIFFOpenOptions* Value = TIFFOpenOptionsAlloc();
        ~TOptions() { TIFFOpenOptionsFree(Value); }
    } options;
    if (!options.Value) throw EOutOfMemory("Out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.Value, OnError, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options.Value, OnWarning, this);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.Value, kMaxTiffBlock);
    // "m": no mapping of the file; every read goes through the stream.
    FTiff.reset(TIFFClientOpenExt(fileName.c_str(), "rm", static_cast<thandle_t>(static_cast<void*>(this)), ReadData,
                                  WriteData, SeekData, CloseData, SizeData, nullptr, nullptr, options.Value));
    if (!FTiff) Fail();
    uint32_t width = 0, height = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (!TIFFGetField(FTiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(FTiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
        if (FError.empty()) FError = "the first page has no size";
        Fail();
    }
    TIFFGetFieldDefaulted(FTiff.get(), TIFFTAG_ORIENTATION, &orientation);
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(FTiff.get(), TIFFTAG_COMPRESSION, &compression);
    FDeflate = compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
    // The reader is set up here, so that a layout it has no routine for (CMYK at 16 bits, say) is
    // refused with the header, before any pixel is decoded.
    char reason[1024] = {};
    if (!TIFFRGBAImageOK(FTiff.get(), reason) || !TIFFRGBAImageBegin(&FImage.Value, FTiff.get(), 1, reason)) {
        if (FError.empty()) FError = reason;
        Fail();
    }
    FImage.Begun = true;
    // The rows of a strip or of a row of tiles; a file without either tag is one strip.
    TIFF* tiff = FTiff.get();
    const bool tiled = TIFFIsTiled(tiff);
    uint32_t blockRows = 0;
    if (tiled)
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockRows);
    else
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &blockRows);
    blockRows = std::clamp<uint32_t>(blockRows, 1, std::max<uint32_t>(height, 1));
    const int64_t blockBytes = Bytes({width, blockRows, int64_t{sizeof(uint32_t)}});
    int64_t decoderBytes = 0;
    if (!tiled && blockBytes > kBandBytes && ReadsStripsItself(compression, width, height)) {
        // A band of rows, their stored bytes and their pixels, and a piece of the file.
        FOwnStrips = true;
        FStripRows = blockRows;
        FBandRows = static_cast<uint32_t>(
            std::clamp<int64_t>(kBandBytes / Bytes({width, int64_t{sizeof(uint32_t)}}), 1, std::max<uint32_t>(height, 1)));
        decoderBytes = Sum({Bytes({width, FBandRows, int64_t{sizeof(uint32_t)}}), Bytes({FBandRows, Signed(FScanline)}),
                            int64_t{2 * kPieceBytes}});
    } else {
        const int64_t blocks = std::max<int64_t>(1, kBandBytes / std::max<int64_t>(blockBytes, 1));
        FBandRows = static_cast<uint32_t>(std::min<int64_t>(Bytes({blocks, blockRows}), height));
        // libtiff's reader holds the band's raster, a decoded strip or tile (of each plane, four
        // at most, where the planes are apart) and the strip's or tile's bytes from the file
        // (which it takes no more of than ten times the decoded block and a little, nor more than
        // the file holds).
        const int64_t block = Signed(tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff));
        const int64_t fileBytes = Signed(static_cast<uint64_t>(std::max<int64_t>(FFile->Size(), 0)));
        decoderBytes = Sum({Bytes({width, FBandRows, int64_t{sizeof(uint32_t)}}),
                            Bytes({block, FImage.Value.isContig ? 1 : FImage.Value.alpha ? 4 : 3}),
                            std::min(fileBytes, Sum({Bytes({block, 10}), 4096}))});
    }
    SetHeader(fileName, width, height, orientation >= 1 && orientation <= 8 ? orientation : 1, decoderBytes);
}

// Whether the strips, larger than a band, are read here: a layout whose stored rows stand on their
// own (one plane, no YCbCr subsampling), in a coding decoded here (as libtiff decodes it), with
// libtiff's horizontal prediction or none. LZW strips of old files, whose codes come the other
// way round (libtiff knows them by their first two bytes), are left to libtiff.
bool TTiffSource::ReadsStripsItself(uint16_t compression, uint32_t width, uint32_t height) {
    TIFF* tiff = FTiff.get();
    const TIFFRGBAImage& image = FImage.Value;
    // A picture refused for its bitmap's size is refused as it is, before its strips are looked at.
    if (Bytes({width, height, 3}) > TBitmap::kMaxPixelBytes) return false;
    if (!image.isContig || image.photometric == PHOTOMETRIC_YCBCR || !image.put.contig) return false;
    FCompression = compression;
    FPredictor = PREDICTOR_NONE;
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_PACKBITS:
            break;
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &FPredictor);
            if (FPredictor == PREDICTOR_HORIZONTAL && image.bitspersample != 8 && image.bitspersample != 16) return false;
            if (FPredictor != PREDICTOR_NONE && FPredictor != PREDICTOR_HORIZONTAL) return false;
            break;
        default:
            return false;
    }
    const uint64_t scanline = TIFFScanlineSize64(tiff);
    if (scanline == 0 || scanline > uint64_t{SIZE_MAX} / 2) return false;
    FScanline = static_cast<size_t>(scanline);
    if (compression == COMPRESSION_LZW) {
        uint16_t fillOrder = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
        const uint32_t strips = TIFFNumberOfStrips(tiff);
        for (uint32_t strip = 0; strip < strips; ++strip) {
            int err = 0;
            const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, strip, &err);
            if (err || TIFFGetStrileByteCountWithErr(tiff, strip, &err) < 2 || err) continue;
            uint8_t first[2] = {};
            FFile->Seek(static_cast<int64_t>(std::min<uint64_t>(offset, INT64_MAX)), TSeekOrigin::soBeginning);
            if (FFile->Read(first, 2) != 2) continue;
            if (fillOrder == FILLORDER_LSB2MSB) TIFFReverseBits(first, 2);
            if (first[0] == 0 && (first[1] & 1)) return false;
        }
    }
    return true;
}

void TTiffSource::Fail() const {
    if (FStopped) throw EAbort("Stopped");
    if (FStreamError) std::rethrow_exception(FStreamError);
    throw EDamagedGraphic(Format("The TIFF file \"%s\" cannot be read: %s",
                                 {FFileName, FError.empty() ? std::string("unknown error") : FError}));
}

int TTiffSource::OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto& source = *static_cast<TTiffSource*>(user);
    if (source.FError.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        source.FError = source.Reason(text);
    }
    return 1;  // handled: nothing printed
}

// libtiff's text as the reason of a message that names the file itself: without the file's name
// that libtiff puts first, and a read that fell short said as what it is (libtiff counts its row
// from before the first one there, "scanline 4294967295").
std::string TTiffSource::Reason(std::string text) const {
    const std::string named = FFileName + ": ";
    if (text.starts_with(named)) text.erase(0, named.size());
    if (text.starts_with("Read error") || text.starts_with("Seek error"))
        return "the file ends before its picture data does";
    return text;
}

// Warnings are kept, never printed; those of the JPEG codec that mean it made data up where the
// file's was missing or damaged fail the read, as they do in a JPEG file.
int TTiffSource::OnWarning(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto& source = *static_cast<TTiffSource*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (IsMadeUpJpegData(text)) {
        source.FMadeUp = true;
        if (source.FError.empty()) source.FError = text;
    }
    source.Warn(text);
    return 1;
}

tmsize_t TTiffSource::ReadData(thandle_t handle, void* data, tmsize_t size) {
    TTiffSource& source = Of(handle);
    // A stop is seen at the next read: a strip or tile at a time. A failed read is told to libtiff
    // as nothing read, never as -1, which its reading of strips takes for a count and writes
    // before its buffer with.
    if (source.Stopped()) {
        source.FStopped = true;
        return 0;
    }
    try {
        return static_cast<tmsize_t>(source.FFile->Read(data, size));
    } catch (...) {
        if (!source.FStreamError) source.FStreamError = std::current_exception();
        return 0;
    }
}

toff_t TTiffSource::SeekData(thandle_t handle, toff_t offset, int whence) {
    TTiffSource& source = Of(handle);
    const TSeekOrigin from = whence == SEEK_SET   ? TSeekOrigin::soBeginning
                             : whence == SEEK_CUR ? TSeekOrigin::soCurrent
                                                  : TSeekOrigin::soEnd;
    try {
        return static_cast<toff_t>(source.FFile->Seek(static_cast<int64_t>(offset), from));
    } catch (...) {
        if (!source.FStreamError) source.FStreamError = std::current_exception();
        return static_cast<toff_t>(-1);
    }
}

toff_t TTiffSource::SizeData(thandle_t handle) {
    TTiffSource& source = Of(handle);
    try {
        return static_cast<toff_t>(source.FFile->Size());
    } catch (...) {
        return 0;
    }
}

void TTiffSource::ReadRows(const std::vector<int>& rows, const TRowSink& take) {
    const size_t width = static_cast<size_t>(Width());
    const uint32_t height = static_cast<uint32_t>(Height());
    TIFFRGBAImage& image = FImage.Value;
    // Asking for the file's own orientation gives the rows as stored, top first, unturned.
    image.req_orientation = static_cast<uint16_t>(Orientation());
    // libtiff hands grey with unassociated alpha over as it is stored, where every other layout
    // comes premultiplied: made so here, with libtiff's rounding.
    const bool greyUnassociated = image.alpha == EXTRASAMPLE_UNASSALPHA && image.bitspersample == 8 &&
                                  (image.photometric == PHOTOMETRIC_MINISBLACK || image.photometric == PHOTOMETRIC_MINISWHITE);
    // Left unfilled: libtiff writes every pixel of a band, or fails.
    const std::unique_ptr<uint32_t[]> raster = std::make_unique_for_overwrite<uint32_t[]>(width * FBandRows);
    const std::unique_ptr<uint8_t[]> stored = FOwnStrips ? UnfilledBytes(FScanline * FBandRows) : nullptr;
    std::vector<uint8_t> row(width * 3);
    auto wanted = rows.begin();
    for (uint32_t first = 0; first < height; first += FBandRows) {
        const uint32_t count = std::min(FBandRows, height - first);
        if (FOwnStrips) {
            ReadBand(first, count, stored.get(), raster.get());
        } else {
            image.row_offset = static_cast<int>(first);
            image.col_offset = 0;
            if (!TIFFRGBAImageGet(&image, raster.get(), static_cast<uint32_t>(width), count) || FMadeUp) Fail();
            if (FDeflate) CheckDeflateStreams(first, count);
        }
        for (; wanted != rows.end() && static_cast<uint32_t>(*wanted) < first + count; ++wanted) {
            const uint32_t* in = raster.get() + width * static_cast<size_t>(static_cast<uint32_t>(*wanted) - first);
            for (size_t x = 0; x < width; ++x) {
                // Colour comes premultiplied by alpha: onto white, the rest of the way is white.
                const uint32_t pixel = in[x];
                const unsigned alpha = TIFFGetA(pixel), rest = 255 - alpha;
                const auto over = [&](unsigned c) {
                    if (greyUnassociated) c = (c * alpha + 127) / 255;
                    return static_cast<uint8_t>(std::min(255u, c + rest));
                };
                uint8_t* out = row.data() + 3 * x;
                out[0] = over(TIFFGetB(pixel)), out[1] = over(TIFFGetG(pixel)), out[2] = over(TIFFGetR(pixel));
            }
            take(*wanted, row.data());
        }
    }
}

// Decodes the stored rows first .. first + count - 1 of strips read here into rows, and has
// libtiff's routine for the layout turn them into the band's pixels.
void TTiffSource::ReadBand(uint32_t first, uint32_t count, uint8_t* rows, uint32_t* raster) {
    const uint32_t height = static_cast<uint32_t>(Height());
    for (uint32_t y = first; y < first + count; ++y) {
        if (Stopped()) throw EAbort("Stopped");  // a flat strip gives many rows of a piece
        const uint32_t strip = y / FStripRows;
        if (!FStrip || FStripIndex != strip) StartStrip(strip);
        uint8_t* stored = rows + FScanline * (y - first);
        FStrip->Read(stored, FScanline);
        if (y + 1 == height || (y + 1) % FStripRows == 0) {
            FStrip->Finish();
            FStrip.reset();
        }
        UndoPrediction(stored);
    }
    TIFFRGBAImage& image = FImage.Value;
    image.put.contig(&image, raster, 0, 0, static_cast<uint32_t>(Width()), count, 0, 0, rows);
}

// The strip's bytes as libtiff takes them: where its count is far more than its rows could
// need, no more than libtiff reads of it; all of them in the file, or the file is cut short.
void TTiffSource::StartStrip(uint32_t strip) {
    TIFF* tiff = FTiff.get();
    FStrip.reset();
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, strip, &err);
    uint64_t bytes = TIFFGetStrileByteCountWithErr(tiff, strip, &err);
    if (err) Fail();  // libtiff has said why
    if (bytes == 0) FailWith(Format("strip %d has no data", {std::to_string(strip)}));
    const uint64_t stripBytes = TIFFStripSize64(tiff);
    if (bytes > (uint64_t{1} << 20) && stripBytes != 0 && (bytes - 4096) / 10 > stripBytes) bytes = stripBytes * 10 + 4096;
    const uint32_t height = static_cast<uint32_t>(Height());
    const uint64_t rowBytes = uint64_t{FScanline} * std::min(FStripRows, height - strip * FStripRows);
    // Uncompressed rows are read as they stand, whatever the count says, as libtiff reads them.
    if (FCompression == COMPRESSION_NONE) bytes = std::max(bytes, rowBytes);
    const uint64_t fileBytes = static_cast<uint64_t>(std::max<int64_t>(FFile->Size(), 0));
    if (offset > fileBytes || bytes > fileBytes - offset) FailWith("the file ends before its picture data does");
    switch (FCompression) {
        case COMPRESSION_NONE: FStrip = std::make_unique<TRawStrip>(*this, "uncompressed", strip, offset, rowBytes); break;
        case COMPRESSION_PACKBITS: FStrip = std::make_unique<TPackBitsStrip>(*this, strip, offset, bytes, rowBytes); break;
        case COMPRESSION_LZW: FStrip = std::make_unique<TLzwStrip>(*this, strip, offset, bytes); break;
        default: FStrip = std::make_unique<TDeflateStrip>(*this, strip, offset, bytes); break;
    }
    FStripIndex = strip;
}

// A decoded row made as libtiff leaves it: 16-bit samples in this machine's byte order, then the
// horizontal prediction undone, each sample the sum of the differences before it.
void TTiffSource::UndoPrediction(uint8_t* row) const {
    const TIFFRGBAImage& image = FImage.Value;
    const size_t stride = image.samplesperpixel;
    if (image.bitspersample == 16) {
        uint16_t* samples = reinterpret_cast<uint16_t*>(row);
        const size_t count = FScanline / 2;
        if (TIFFIsByteSwapped(FTiff.get())) TIFFSwabArrayOfShort(samples, static_cast<tmsize_t>(count));
        if (FPredictor == PREDICTOR_HORIZONTAL)
            for (size_t i = stride; i < count; ++i) samples[i] = static_cast<uint16_t>(samples[i] + samples[i - stride]);
    } else if (FPredictor == PREDICTOR_HORIZONTAL) {
        for (size_t i = stride; i < FScanline; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
    }
}

void TTiffSource::FailWith(std::string reason) {
    FError = std::move(reason);
    Fail();
}

// libtiff decodes a Deflate strip or tile until the strip's rows are there and asks no more: a
// stream damaged after that point, or one whose checksum fails, or one that stops short of its end,
// would give its rows as they came out (libdeflate, which libtiff takes for a whole strip, checks
// the checksum only of a stream that ends with the strip's last row). So every strip or tile of
// a band's rows, of every plane, is inflated to its end, once the band has been decoded (a damage
// libtiff sees itself keeps libtiff's message): the stream must end, with its checksum right,
// within the strip's bytes; bytes after its end are passed over.
void TTiffSource::CheckDeflateStreams(uint32_t first, uint32_t count) {
    TIFF* tiff = FTiff.get();
    uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const uint32_t width = static_cast<uint32_t>(Width()), end = first + count;
    if (TIFFIsTiled(tiff)) {
        uint32_t tileWidth = 0, tileRows = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileRows);
        tileWidth = std::max<uint32_t>(tileWidth, 1), tileRows = std::max<uint32_t>(tileRows, 1);
        for (uint16_t plane = 0; plane < planes; ++plane)
            for (uint32_t y = first - first % tileRows; y < end; y += tileRows)
                for (uint32_t x = 0; x < width; x += tileWidth)
                    CheckDeflateStream(TIFFComputeTile(tiff, x, y, 0, plane), true);
    } else {
        uint32_t stripRows = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &stripRows);
        stripRows = std::clamp<uint32_t>(stripRows, 1, std::max<uint32_t>(static_cast<uint32_t>(Height()), 1));
        for (uint16_t plane = 0; plane < planes; ++plane)
            for (uint32_t y = first - first % stripRows; y < end; y += stripRows)
                CheckDeflateStream(TIFFComputeStrip(tiff, y, plane), false);
    }
}

void TTiffSource::CheckDeflateStream(uint32_t block, bool tiled) {
    constexpr size_t kPiece = 64 * 1024;
    if (FStreamIn.empty()) FStreamIn.resize(kPiece), FStreamOut.resize(kPiece);
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(FTiff.get(), block, &err);
    uint64_t left = TIFFGetStrileByteCountWithErr(FTiff.get(), block, &err);
    if (err) Fail();  // libtiff has said why
    struct TInflate {
        z_stream Value{};
        bool Begun = false;
        ~TInflate() {
            if (Begun) inflateEnd(&Value);
        }
    } z;
    if (inflateInit(&z.Value) != Z_OK) throw EOutOfMemory("Out of memory");
    z.Begun = true;
    FFile->Seek(static_cast<int64_t>(offset), TSeekOrigin::soBeginning);
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (z.Value.avail_in == 0) {
            if (Stopped()) throw EAbort("Stopped");
            const int64_t got =
                left == 0 ? 0 : FFile->Read(FStreamIn.data(), static_cast<int64_t>(std::min<uint64_t>(left, kPiece)));
            if (got <= 0) break;
            left -= static_cast<uint64_t>(got);
            z.Value.next_in = FStreamIn.data();
            z.Value.avail_in = static_cast<uInt>(got);
        }
        z.Value.next_out = FStreamOut.data();
        z.Value.avail_out = static_cast<uInt>(kPiece);
        result = inflate(&z.Value, Z_NO_FLUSH);
        if (result == Z_MEM_ERROR) throw EOutOfMemory("Out of memory");
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) break;
    }
    if (result == Z_STREAM_END) return;
    const std::string what = Format(tiled ? "tile %d" : "strip %d", {std::to_string(block)});
    if (FError.empty())
        FError = result == Z_OK || result == Z_BUF_ERROR
                     ? Format("the Deflate data of %s ends before its stream does", {what})
                     : Format("the Deflate data of %s is damaged: %s", {what, z.Value.msg ? z.Value.msg : "bad data"});
    Fail();
}

}  // namespace

std::unique_ptr<TPhotoSource> OpenTiff(std::unique_ptr<TStream> file, const std::string& fileName) {
    return std::make_unique<TTiffSource>(std::move(file), fileName);
}

}  // namespace velmira
