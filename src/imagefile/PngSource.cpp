// PNG photos through libpng: a picture stored row after row is read a row at a time, keeping only
// the rows asked for; an interlaced one is decoded whole.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "PhotoPixels.h"
#include "PhotoReaders.h"
#include "PhotoTags.h"
#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

namespace {

// The largest block libpng may make but while it makes its row buffers. It makes and zero-fills a
// buffer of a chunk's declared length before reading the chunk, so a few bytes declaring a text
// or Exif chunk of gigabytes would cost that much; no real chunk but the picture data's, which is
// read a piece at a time, comes near this.
constexpr size_t kMaxChunkBytes = size_t{16} << 20;

class TPngSource final : public TPhotoSource {
public:
    TPngSource(std::unique_ptr<TStream> file, const std::string& fileName);
    void ReadRows(const std::vector<int>& rows, const TRowSink& take) override { Read(rows, take); }
    void ReadEveryRow(const TRowSink& take) override { Read(TEveryRow(Height()), take); }

private:
    // rows: the stored rows to hand over, ascending, each once.
    template <class TRows>
    void Read(const TRows& rows, const TRowSink& take);
    template <class F>
    void Guarded(F&& calls);
    [[noreturn]] void Fail();
    // One row as libpng gives it (blue, green, red, perhaps alpha; 8 or 16 bits) to 24-bit pixels,
    // in place.
    void ToBgr(uint8_t* row) const;

    static TPngSource& Of(png_structp png) { return *static_cast<TPngSource*>(png_get_error_ptr(png)); }
    static void OnError(png_structp png, png_const_charp message);
    static void OnWarning(png_structp png, png_const_charp message);
    static void ReadData(png_structp png, png_bytep data, size_t length);
    static void OnRow(png_structp png, png_uint_32 row, int pass);
    static png_voidp Allocate(png_structp png, png_alloc_size_t bytes);
    static void Release(png_structp, png_voidp block) { std::free(block); }

    std::string FFileName;
    std::unique_ptr<TStream> FFile;
    // The decoder's two records, destroyed together on every way out.
    struct TRead {
        png_structp Png = nullptr;
        png_infop Info = nullptr;
        ~TRead() { png_destroy_read_struct(Png ? &Png : nullptr, Info ? &Info : nullptr, nullptr); }
    } FRead;
    std::exception_ptr FStreamError;
    std::string FError;
    bool FStopped = false;
    size_t FAllocationLimit = kMaxChunkBytes;  // raised while libpng makes its row buffers
    bool FInterlaced = false, FAlpha = false, FSixteen = false;
    size_t FRowBytes = 0;
};

TPngSource::TPngSource(std::unique_ptr<TStream> file, const std::string& fileName)
    : FFileName(fileName), FFile(std::move(file)) {
    FRead.Png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning, this, Allocate, Release);
    if (FRead.Png) FRead.Info = png_create_info_struct(FRead.Png);
    if (!FRead.Png || !FRead.Info) throw EOutOfMemory("Out of memory");
    png_uint_32 width = 0, height = 0;
    int orientation = 1;
    Guarded([&] {
        png_set_read_fn(FRead.Png, this, ReadData);
        png_set_read_status_fn(FRead.Png, OnRow);
        // Sizes are checked against the program's bound, not libpng's default of a million a side.
        png_set_user_limits(FRead.Png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        png_read_info(FRead.Png, FRead.Info);
        width = png_get_image_width(FRead.Png, FRead.Info);
        height = png_get_image_height(FRead.Png, FRead.Info);
        png_uint_32 exifBytes = 0;
        png_bytep exif = nullptr;
        if (png_get_eXIf_1(FRead.Png, FRead.Info, &exifBytes, &exif) != 0 && exif) {
            const int found = wic::ReadExifTags(exif, exifBytes).Orientation;
            if (found != 0) orientation = found;
        }
        // Palettes, grey below 8 bits and a transparent colour become 8-bit colour with alpha; grey
        // becomes colour; the samples come blue, green, red.
        const int colourType = png_get_color_type(FRead.Png, FRead.Info);
        FAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(FRead.Png, FRead.Info, PNG_INFO_tRNS) != 0;
        FSixteen = png_get_bit_depth(FRead.Png, FRead.Info) == 16;
        FInterlaced = png_get_interlace_type(FRead.Png, FRead.Info) != PNG_INTERLACE_NONE;
    });
    // The size is checked before libpng makes its row buffers, which it does at the next step:
    // rows as they come (an interlaced picture is held whole as they come, with a pointer to each
    // row), and libpng's own two rows of up to eight bytes a pixel.
    FRowBytes = static_cast<size_t>(Bytes({width, FAlpha ? 4 : 3, FSixteen ? 2 : 1}));
    const int64_t whole = FInterlaced ? Bytes({static_cast<int64_t>(FRowBytes) + int64_t{sizeof(png_bytep)}, height}) : 0;
    SetHeader(fileName, width, height, orientation, std::max(Bytes({width, 8}), whole));
    Guarded([&] {
        png_set_expand(FRead.Png);
        png_set_gray_to_rgb(FRead.Png);
        png_set_bgr(FRead.Png);
        png_set_interlace_handling(FRead.Png);
        // Its rows, of a size already checked against the bound.
        FAllocationLimit = SIZE_MAX;
        png_read_update_info(FRead.Png, FRead.Info);
        FAllocationLimit = kMaxChunkBytes;
        if (png_get_rowbytes(FRead.Png, FRead.Info) != FRowBytes) png_error(FRead.Png, "unexpected row size");
    });
}

template <class F>
void TPngSource::Guarded(F&& calls) {
    if (setjmp(png_jmpbuf(FRead.Png))) Fail();
    calls();
}

void TPngSource::Fail() {
    if (FStopped) throw EAbort("Stopped");
    if (FStreamError) std::rethrow_exception(FStreamError);
    throw EDamagedGraphic(Format("The PNG file \"%s\" cannot be read: %s", {FFileName, FError}));
}

void TPngSource::OnError(png_structp png, png_const_charp message) {
    TPngSource& source = Of(png);
    if (source.FError.empty()) source.FError = message ? message : "";
    png_longjmp(png, 1);
}

// Warnings are kept, never printed. libpng reports a damaged picture stream found only after the
// last row (its checksum, say) as a warning on the IDAT chunk: that fails the read, as the same
// damage found earlier does. Data after the picture's end is merely ignored.
void TPngSource::OnWarning(png_structp png, png_const_charp message) {
    TPngSource& source = Of(png);
    const std::string_view text = message ? message : "";
    const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
    if (text.starts_with("IDAT: ") && !has("Extra compressed data") && !has("Extra compression data") &&
        !has("Too much image data") && source.FError.empty())
        source.FError = std::string(text.substr(6));
    source.Warn(std::string(text));
}

void TPngSource::ReadData(png_structp png, png_bytep data, size_t length) {
    auto& source = *static_cast<TPngSource*>(png_get_io_ptr(png));
    int64_t got = 0;
    // The jump leaves after the handler has ended: a jump out of a catch block would leave the
    // exception behind as the thread's current one.
    try {
        got = source.FFile->Read(data, static_cast<int64_t>(length));
    } catch (...) {
        source.FStreamError = std::current_exception();
    }
    if (source.FStreamError) png_longjmp(png, 1);
    if (got != static_cast<int64_t>(length)) png_error(png, "the file is cut short");
}

png_voidp TPngSource::Allocate(png_structp png, png_alloc_size_t bytes) {
    const auto& source = *static_cast<const TPngSource*>(png_get_mem_ptr(png));
    return bytes <= source.FAllocationLimit ? std::malloc(bytes) : nullptr;  // libpng reports it
}

// Called after each row of each pass: where a stop is seen.
void TPngSource::OnRow(png_structp png, png_uint_32, int) {
    TPngSource& source = Of(png);
    if (!source.Stopped()) return;
    source.FStopped = true;
    png_longjmp(png, 1);
}

void TPngSource::ToBgr(uint8_t* row) const {
    const size_t width = static_cast<size_t>(Width());
    const size_t channels = FAlpha ? 4 : 3;
    if (FSixteen) {
        // Samples are stored most significant byte first; rounded to 8 bits, in place.
        for (size_t i = 0; i < width * channels; ++i) row[i] = photo::To8(unsigned{row[2 * i]} << 8 | row[2 * i + 1]);
    }
    if (FAlpha) photo::BgraOverWhite(row, width);
}

template <class TRows>
void TPngSource::Read(const TRows& rows, const TRowSink& take) {
    const int height = Height();
    if (FInterlaced) {
        const std::unique_ptr<uint8_t[]> picture = UnfilledBytes(FRowBytes * static_cast<size_t>(height));
        std::vector<png_bytep> pointers(static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) pointers[static_cast<size_t>(y)] = picture.get() + FRowBytes * static_cast<size_t>(y);
        Guarded([&] {
            png_read_image(FRead.Png, pointers.data());
            png_read_end(FRead.Png, nullptr);
        });
        if (!FError.empty()) Fail();
        for (int y : rows) {
            uint8_t* row = pointers[static_cast<size_t>(y)];
            ToBgr(row);
            take(y, row);
        }
        return;
    }
    std::vector<uint8_t> row(FRowBytes);
    size_t next = 0;
    for (int y = 0; y < height; ++y) {
        Guarded([&] { png_read_row(FRead.Png, row.data(), nullptr); });
        if (next < rows.size() && rows[next] == y) {
            ToBgr(row.data());
            take(y, row.data());
            ++next;
        }
    }
    Guarded([&] { png_read_end(FRead.Png, nullptr); });
    if (!FError.empty()) Fail();
}

}  // namespace

std::unique_ptr<TPhotoSource> OpenPng(std::unique_ptr<TStream> file, const std::string& fileName) {
    return std::make_unique<TPngSource>(std::move(file), fileName);
}

}  // namespace velmira
