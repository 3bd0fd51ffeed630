// JPEG photos through libjpeg: only the rows asked for are made into pixels, the others skipped
// with jpeg_skip_scanlines, which still reads their data.
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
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

constexpr size_t kInputBytes = size_t{64} << 10;  // read from the file at a time
// Handed to the library at a time. Its Huffman decoder takes a faster road while it holds more
// than 512 bytes for each block of the unit it decodes, and that road silently decodes a code no
// table has as zero; the other road reports it, so the library never holds that much.
constexpr size_t kHandedBytes = 511;
constexpr unsigned kExifMarker = JPEG_APP0 + 1;
// Memory libjpeg may take for its own buffers: a progressive picture at the bound keeps all its
// coefficients, two bytes for each of three samples a pixel.
constexpr int64_t kMaxDecoderMemory = 3 * TBitmap::kMaxPixelBytes;
// The most scans a file may hold. A progressive picture is sent in about ten; each scan costs a
// pass over every block, so a file of one small scan repeated without end would keep the decoder
// busy for minutes.
constexpr int kMaxScans = 1000;

// The warnings that mean the decoder made data up where the file's was missing or damaged: the
// read fails on them, naming the library's reason. Others (bytes ignored before a marker, say)
// leave the picture as the file gives it.
bool IsMadeUpData(int code) {
    switch (code) {
        case JWRN_JPEG_EOF:          // the data ends early: the rest is padding
        case JWRN_HIT_MARKER:        // a marker inside the data: the rest of the scan is padding
        case JWRN_MUST_RESYNC:       // a lost restart marker: rows are dropped or repeated
        case JWRN_HUFF_BAD_CODE:     // a code no table has: the block is made up
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION: // a refinement of what was never sent
            return true;
        default:
            return false;
    }
}

class TJpegSource final : public TPhotoSource {
public:
    TJpegSource(std::unique_ptr<TStream> file, const std::string& fileName);
    void ReadRows(const std::vector<int>& rows, const TRowSink& take) override { Read(rows, take); }
    void ReadEveryRow(const TRowSink& take) override { Read(TEveryRow(Height()), take); }

private:
    // rows: the stored rows to hand over, ascending, each once.
    template <class TRows>
    void Read(const TRows& rows, const TRowSink& take);
    // Runs libjpeg calls, whose errors leave by longjmp back here: the calls hold no object with a
    // destructor. Raises the library's error (or the file's) as the program's.
    template <class F>
    void Guarded(F&& calls);
    [[noreturn]] void Fail();

    static TJpegSource& Of(j_common_ptr info) { return *static_cast<TJpegSource*>(info->client_data); }
    static void OnError(j_common_ptr info);
    static void OnMessage(j_common_ptr info, int level);
    static void OnOutput(j_common_ptr) {}
    static void OnProgress(j_common_ptr info);
    static void InitSource(j_decompress_ptr) {}
    static boolean FillInput(j_decompress_ptr info);
    static void SkipInput(j_decompress_ptr info, long bytes);
    static void TermSource(j_decompress_ptr) {}

    std::string FFileName;
    std::unique_ptr<TStream> FFile;
    std::vector<JOCTET> FBuffer = std::vector<JOCTET>(kInputBytes);
    size_t FBufferNext = 0, FBufferEnd = 0;  // what of FBuffer the library has not been handed
    // Destroyed on every way out, a constructor that raises among them.
    struct TDecompress {
        jpeg_decompress_struct Info{};
        ~TDecompress() { jpeg_destroy_decompress(&Info); }
    } FDecompress;
    jpeg_decompress_struct& FInfo = FDecompress.Info;
    jpeg_error_mgr FErrors{};
    jpeg_source_mgr FSource{};
    jpeg_progress_mgr FProgress{};
    std::jmp_buf FJump;
    std::exception_ptr FStreamError;
    std::string FError;
    bool FStopped = false;
    bool FCmyk = false, FInverted = false;
};

TJpegSource::TJpegSource(std::unique_ptr<TStream> file, const std::string& fileName)
    : FFileName(fileName), FFile(std::move(file)) {
    FInfo.err = jpeg_std_error(&FErrors);
    FErrors.error_exit = OnError;
    FErrors.emit_message = OnMessage;
    FErrors.output_message = OnOutput;
    FInfo.client_data = this;
    FSource.init_source = InitSource;
    FSource.fill_input_buffer = FillInput;
    FSource.skip_input_data = SkipInput;
    FSource.resync_to_restart = jpeg_resync_to_restart;
    FSource.term_source = TermSource;
    FProgress.progress_monitor = OnProgress;
    Guarded([&] {
        // Its memory manager may fail too: inside the guard, with the error handler in place.
        jpeg_create_decompress(&FInfo);
        FInfo.mem->max_memory_to_use = static_cast<long>(std::min<int64_t>(kMaxDecoderMemory, LONG_MAX));
        FInfo.src = &FSource;
        FInfo.progress = &FProgress;
        jpeg_save_markers(&FInfo, kExifMarker, 0xFFFF);
        jpeg_read_header(&FInfo, TRUE);
    });
    int orientation = 1;
    for (jpeg_saved_marker_ptr marker = FInfo.marker_list; marker; marker = marker->next) {
        if (marker->marker != kExifMarker) continue;
        const int found = wic::ReadExifTags(marker->data, marker->data_length).Orientation;
        if (found != 0) {
            orientation = found;
            break;
        }
    }
    SetHeader(fileName, FInfo.image_width, FInfo.image_height, orientation);
    // Colour and grey pictures come as blue, green, red straight from the library; CMYK ones as
    // their inks, which Adobe's files store inverted.
    FCmyk = FInfo.jpeg_color_space == JCS_CMYK || FInfo.jpeg_color_space == JCS_YCCK;
    FInverted = FCmyk && FInfo.saw_Adobe_marker;
    FInfo.out_color_space = FCmyk ? JCS_CMYK : JCS_EXT_BGR;
}

template <class F>
void TJpegSource::Guarded(F&& calls) {
    if (setjmp(FJump)) Fail();
    calls();
}

void TJpegSource::Fail() {
    if (FStopped) throw EAbort("Stopped");
    if (FStreamError) std::rethrow_exception(FStreamError);
    throw EDamagedGraphic(Format("The JPEG file \"%s\" cannot be read: %s", {FFileName, FError}));
}

// Called as rows are made and, for a picture in several scans, before each piece of a scan is
// read: the place to see a stop and to count the scans.
void TJpegSource::OnProgress(j_common_ptr info) {
    TJpegSource& source = Of(info);
    if (source.Stopped()) {
        source.FStopped = true;
        std::longjmp(source.FJump, 1);
    }
    if (source.FInfo.input_scan_number > kMaxScans) {
        if (source.FError.empty())
            source.FError = Format("it holds more than %d scans, far more than any picture needs",
                                   {std::to_string(kMaxScans)});
        std::longjmp(source.FJump, 1);
    }
}

void TJpegSource::OnError(j_common_ptr info) {
    TJpegSource& source = Of(info);
    if (source.FError.empty()) {
        char text[JMSG_LENGTH_MAX] = {};
        info->err->format_message(info, text);
        source.FError = text;
    }
    std::longjmp(source.FJump, 1);
}

// Warnings are kept, never printed; those that mean the decoder made up missing or damaged data
// fail the read, so that no mosaic is made of padding.
void TJpegSource::OnMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // traces
    if (IsMadeUpData(info->err->msg_code)) OnError(info);
    char text[JMSG_LENGTH_MAX] = {};
    info->err->format_message(info, text);
    Of(info).Warn(text);
}

boolean TJpegSource::FillInput(j_decompress_ptr info) {
    TJpegSource& source = Of(reinterpret_cast<j_common_ptr>(info));
    if (source.FBufferNext == source.FBufferEnd) {
        int64_t got = 0;
        // The jump leaves after the handler has ended: a jump out of a catch block would leave the
        // exception behind as the thread's current one.
        try {
            got = source.FFile->Read(source.FBuffer.data(), static_cast<int64_t>(source.FBuffer.size()));
        } catch (...) {
            source.FStreamError = std::current_exception();
        }
        if (source.FStreamError) std::longjmp(source.FJump, 1);
        if (got <= 0) ERREXIT(info, JERR_INPUT_EOF);  // cut short: no made-up end of the data
        source.FBufferNext = 0;
        source.FBufferEnd = static_cast<size_t>(got);
    }
    const size_t handed = std::min(source.FBufferEnd - source.FBufferNext, kHandedBytes);
    info->src->next_input_byte = source.FBuffer.data() + source.FBufferNext;
    info->src->bytes_in_buffer = handed;
    source.FBufferNext += handed;
    return TRUE;
}

void TJpegSource::SkipInput(j_decompress_ptr info, long bytes) {
    while (bytes > 0) {
        if (info->src->bytes_in_buffer == 0) FillInput(info);
        const size_t step = std::min(info->src->bytes_in_buffer, static_cast<size_t>(bytes));
        info->src->next_input_byte += step;
        info->src->bytes_in_buffer -= step;
        bytes -= static_cast<long>(step);
    }
}

template <class TRows>
void TJpegSource::Read(const TRows& rows, const TRowSink& take) {
    const size_t width = static_cast<size_t>(Width());
    std::vector<uint8_t> row(width * (FCmyk ? 4 : 3));
    JSAMPROW pointer = row.data();
    const JDIMENSION height = FInfo.image_height;
    size_t next = 0;
    // Set before each read: the row just read, to hand over after the library's calls.
    JDIMENSION got = 0;
    const auto deliver = [&] {
        if (FCmyk) {
            for (size_t x = 0; x < width; ++x) {
                const uint8_t* ink = row.data() + 4 * x;
                const auto v = [&](int i) { return FInverted ? 255u - ink[i] : unsigned{ink[i]}; };
                photo::CmykToBgr(v(0), v(1), v(2), v(3), row.data() + 3 * x);
            }
        }
        take(static_cast<int>(got), row.data());
    };
    // The library makes rows a row group at a time (as many rows as the largest vertical sampling
    // factor). Its skip is exact from the start of a row group; one that starts inside a group
    // whose upsampling needs no neighbouring rows (any sampling but 2 × 2 and 1 × 2, or a picture
    // only two chroma samples wide) hands out the rest of the group it was in as the rows after
    // the skip. So rows up to the next group's start are decoded and dropped, then the rest
    // skipped.
    const JDIMENSION group = static_cast<JDIMENSION>(std::max(FInfo.max_v_samp_factor, 1));
    const auto skipTo = [&](JDIMENSION target) {
        while (FInfo.output_scanline < target && FInfo.output_scanline % group != 0)
            jpeg_read_scanlines(&FInfo, &pointer, 1);
        if (target > FInfo.output_scanline) jpeg_skip_scanlines(&FInfo, target - FInfo.output_scanline);
    };
    Guarded([&] { jpeg_start_decompress(&FInfo); });
    for (; next < rows.size(); ++next) {
        const JDIMENSION target = static_cast<JDIMENSION>(rows[next]);
        Guarded([&] {
            skipTo(target);
            got = FInfo.output_scanline;
            jpeg_read_scanlines(&FInfo, &pointer, 1);
        });
        deliver();
    }
    // The rest of the data is read too, so that a file cut short after the last row asked for
    // fails as well: skipping to the very end would take the end as reached without reading it,
    // so the last row is decoded.
    Guarded([&] {
        if (FInfo.output_scanline < height) {
            skipTo(height - 1);
            jpeg_read_scanlines(&FInfo, &pointer, 1);
        }
        jpeg_finish_decompress(&FInfo);
    });
}

}  // namespace

bool IsMadeUpJpegData(const std::string& message) {
    jpeg_error_mgr errors{};
    jpeg_std_error(&errors);
    for (int code = 0; code <= errors.last_jpeg_message; ++code) {
        if (!IsMadeUpData(code)) continue;
        // The message's fixed start, up to its first insert.
        const std::string_view text = errors.jpeg_message_table[code];
        const std::string_view start = text.substr(0, text.find('%'));
        if (!start.empty() && std::string_view(message).substr(0, start.size()) == start) return true;
    }
    return false;
}

std::unique_ptr<TPhotoSource> OpenJpeg(std::unique_ptr<TStream> file, const std::string& fileName) {
    return std::make_unique<TJpegSource>(std::move(file), fileName);
}

}  // namespace velmira
