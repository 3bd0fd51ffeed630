// The PNG encoder of libpng.
#include <png.h>

#include <csetjmp>
#include <exception>
#include <string>
#include <vector>

#include "ImageWriter.h"
#include "base/Classes.h"

namespace velmira {

namespace {

// What a write gets back from libpng, whose errors leave by longjmp: no C++ exception may cross
// its C frames, so the stream's exception waits here until the encoder has been left.
struct TPngTarget {
    TStream& Stream;
    std::exception_ptr StreamError;
    std::string EncoderError;
};

void WriteData(png_structp png, png_bytep data, size_t length) {
    auto& target = *static_cast<TPngTarget*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        target.Stream.WriteBuffer(data, static_cast<int64_t>(length));
    } catch (...) {
        target.StreamError = std::current_exception();
        failed = true;
    }
    if (failed) png_error(png, "the file could not be written");
}

void FlushData(png_structp) {}

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
    auto& target = *static_cast<TPngTarget*>(png_get_error_ptr(png));
    if (target.EncoderError.empty()) target.EncoderError = message ? message : "";
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The encoder's two records, destroyed together.
class TPngWriteStruct {
public:
    explicit TPngWriteStruct(TPngTarget& target)
        : FPng(png_create_write_struct(PNG_LIBPNG_VER_STRING, &target, OnError, OnWarning)),
          FInfo(FPng ? png_create_info_struct(FPng) : nullptr) {}
    ~TPngWriteStruct() { png_destroy_write_struct(FPng ? &FPng : nullptr, FInfo ? &FInfo : nullptr); }
    TPngWriteStruct(const TPngWriteStruct&) = delete;
    TPngWriteStruct& operator=(const TPngWriteStruct&) = delete;
    png_structp Png() const { return FPng; }
    png_infop Info() const { return FInfo; }

private:
    png_structp FPng;
    png_infop FInfo;
};

// The whole encoding. It holds no object with a destructor, since an error of libpng returns to
// the setjmp below past everything made after it. Returns false when libpng failed.
bool Encode(png_structp png, png_infop info, TPngTarget& target, int width, int height, const TRowSource& rows,
            uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &target, WriteData, FlushData);
    // Every size the format holds (2^31 - 1 a side), not libpng's default of a million, which
    // applies to writing too.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);  // the rows come blue, green, red
    for (int y = 0; y < height; ++y) {
        rows(y, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

void WritePngRows(TStream& stream, int width, int height, const TRowSource& rows) {
    if (width <= 0 || height <= 0 || width > static_cast<int>(PNG_UINT_31_MAX) / 3)
        throw EInvalidGraphicOperation("A PNG file cannot hold a picture of %d × %d pixels",
                                       {std::to_string(width), std::to_string(height)});
    TPngTarget target{stream, nullptr, {}};
    TPngWriteStruct encoder(target);
    if (!encoder.Png() || !encoder.Info()) throw EOutOfMemory("Out of memory");
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    if (Encode(encoder.Png(), encoder.Info(), target, width, height, rows, row.data())) return;
    if (target.StreamError) std::rethrow_exception(target.StreamError);
    throw EWriteError("The PNG encoder failed: %s", {target.EncoderError});
}

}  // namespace velmira
