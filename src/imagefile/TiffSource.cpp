// TIFF pictures through libtiff: the first page, decoded by libtiff's RGBA reader (every
// photometric layout it knows, 16 bits rounded to 8) a band of whole strips or tiles at a time,
// laid onto white; the orientation tag turns it upright. A Deflate strip or tile must hold a whole
// zlib stream with its checksum, which libtiff does not ask.
#include <tiffio.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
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
// strips or tiles (a strip split between two bands would be decoded twice), at least one.
constexpr int64_t kBandBytes = int64_t{1} << 20;

class TTiffSource final : public TPhotoSource {
public:
    TTiffSource(std::unique_ptr<TStream> file, const std::string& fileName);
    void ReadRows(const std::vector<int>& rows, const TRowSink& take) override;

private:
    [[noreturn]] void Fail() const;
    std::string Reason(std::string text) const;
    void CheckDeflateStreams(uint32_t first, uint32_t count);
    void CheckDeflateStream(uint32_t block, bool tiled);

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
    uint32_t blockRows = 0;
    if (TIFFIsTiled(FTiff.get()))
        TIFFGetField(FTiff.get(), TIFFTAG_TILELENGTH, &blockRows);
    else
        TIFFGetFieldDefaulted(FTiff.get(), TIFFTAG_ROWSPERSTRIP, &blockRows);
    blockRows = std::clamp<uint32_t>(blockRows, 1, std::max<uint32_t>(height, 1));
    const int64_t blockBytes = Bytes({width, blockRows, int64_t{sizeof(uint32_t)}});
    const int64_t blocks = std::max<int64_t>(1, kBandBytes / std::max<int64_t>(blockBytes, 1));
    FBandRows = static_cast<uint32_t>(std::min<int64_t>(Bytes({blocks, blockRows}), height));
    SetHeader(fileName, width, height, orientation >= 1 && orientation <= 8 ? orientation : 1,
              Bytes({width, FBandRows, int64_t{sizeof(uint32_t)}}));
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
    std::vector<uint8_t> row(width * 3);
    auto wanted = rows.begin();
    for (uint32_t first = 0; first < height; first += FBandRows) {
        const uint32_t count = std::min(FBandRows, height - first);
        image.row_offset = static_cast<int>(first);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster.get(), static_cast<uint32_t>(width), count) || FMadeUp) Fail();
        if (FDeflate) CheckDeflateStreams(first, count);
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
