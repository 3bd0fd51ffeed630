// The JPEG encoder of libjpeg.
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <exception>
#include <string>
#include <vector>

#include "ImageWriter.h"
#include "base/Classes.h"

namespace velmira {

namespace {

// Bytes handed to the stream at a time.
constexpr size_t kOutputBytes = size_t{64} << 10;

// The encoder and what it reports. libjpeg's errors leave by longjmp, so no C++ exception may
// cross its frames: the stream's exception waits here until the encoder has been left.
struct TJpegTarget {
    jpeg_compress_struct Info{};
    jpeg_error_mgr Errors{};
    jpeg_destination_mgr Destination{};
    std::jmp_buf Jump;
    TStream* Stream = nullptr;
    std::exception_ptr StreamError;
    std::string EncoderError;
    std::vector<JOCTET> Buffer = std::vector<JOCTET>(kOutputBytes);
};

TJpegTarget& TargetOf(j_common_ptr info) { return *static_cast<TJpegTarget*>(info->client_data); }

[[noreturn]] void OnError(j_common_ptr info) {
    TJpegTarget& target = TargetOf(info);
    if (target.EncoderError.empty()) {
        char text[JMSG_LENGTH_MAX] = {};
        info->err->format_message(info, text);
        target.EncoderError = text;
    }
    std::longjmp(target.Jump, 1);
}

void OnMessage(j_common_ptr) {}  // warnings and traces: never printed

bool Send(j_compress_ptr info, size_t bytes) {
    TJpegTarget& target = TargetOf(reinterpret_cast<j_common_ptr>(info));
    try {
        target.Stream->WriteBuffer(target.Buffer.data(), static_cast<int64_t>(bytes));
        return true;
    } catch (...) {
        target.StreamError = std::current_exception();
        return false;
    }
}

void StartDestination(j_compress_ptr info) {
    TJpegTarget& target = TargetOf(reinterpret_cast<j_common_ptr>(info));
    info->dest->next_output_byte = target.Buffer.data();
    info->dest->free_in_buffer = target.Buffer.size();
}

boolean EmptyBuffer(j_compress_ptr info) {
    if (!Send(info, kOutputBytes)) ERREXIT(info, JERR_FILE_WRITE);
    StartDestination(info);
    return TRUE;
}

void TermDestination(j_compress_ptr info) {
    if (!Send(info, kOutputBytes - info->dest->free_in_buffer)) ERREXIT(info, JERR_FILE_WRITE);
}

// The whole encoding. It holds no object with a destructor, since an error returns to the setjmp
// below past everything made after it. Returns false when libjpeg failed.
bool Encode(TJpegTarget& target, int width, int height, const TRowSource& rows, uint8_t* row) {
    jpeg_compress_struct& info = target.Info;
    if (setjmp(target.Jump)) return false;
    jpeg_create_compress(&info);
    info.dest = &target.Destination;
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;  // the rows come blue, green, red
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kJpegQuality, TRUE);
    for (int c = 0; c < info.num_components; ++c)
        info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    JSAMPROW pointer = row;
    for (int y = 0; y < height; ++y) {
        rows(y, row);
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

}  // namespace

void WriteJpegRows(TStream& stream, int width, int height, const TRowSource& rows) {
    CheckJpegSize(width, height);
    TJpegTarget target;
    target.Stream = &stream;
    target.Info.err = jpeg_std_error(&target.Errors);
    target.Errors.error_exit = OnError;
    target.Errors.output_message = OnMessage;
    target.Info.client_data = &target;
    target.Destination.init_destination = StartDestination;
    target.Destination.empty_output_buffer = EmptyBuffer;
    target.Destination.term_destination = TermDestination;
    // Destroys the encoder on every way out, an exception of the row source's among them.
    struct TDestroy {
        jpeg_compress_struct& Info;
        ~TDestroy() { jpeg_destroy_compress(&Info); }
    } destroy{target.Info};
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    if (Encode(target, width, height, rows, row.data())) return;
    if (target.StreamError) std::rethrow_exception(target.StreamError);
    throw EWriteError("The JPEG encoder failed: %s", {target.EncoderError});
}

}  // namespace velmira
