// GIF pictures through giflib: the first frame, at its own size, decoded whole; its transparent
// colour becomes white.
#include <gif_lib.h>

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "PhotoReaders.h"
#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

namespace {

// Rows of an interlaced frame come in four passes: every 8th from 0, every 8th from 4, every 4th
// from 2, every 2nd from 1.
constexpr int kPassStart[4] = {0, 4, 2, 1};
constexpr int kPassStep[4] = {8, 8, 4, 2};

class TGifSource final : public TPhotoSource {
public:
    TGifSource(std::unique_ptr<TStream> file, const std::string& fileName);
    void ReadRows(const std::vector<int>& rows, const TRowSink& take) override { Read(rows, take); }
    void ReadEveryRow(const TRowSink& take) override { Read(TEveryRow(Height()), take); }

private:
    // rows: the stored rows to hand over, ascending, each once.
    template <class TRows>
    void Read(const TRows& rows, const TRowSink& take);
    [[noreturn]] void Fail(int error) const;
    void Check(int result) const {
        if (result != GIF_OK) Fail(FGif->Error);
    }
    static int ReadData(GifFileType* gif, GifByteType* data, int length);

    std::string FFileName;
    std::unique_ptr<TStream> FFile;
    mutable std::exception_ptr FStreamError;
    struct TClose {
        void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
    };
    std::unique_ptr<GifFileType, TClose> FGif;
    int FTransparent = NO_TRANSPARENT_COLOR;
};

TGifSource::TGifSource(std::unique_ptr<TStream> file, const std::string& fileName)
    : FFileName(fileName), FFile(std::move(file)) {
    int error = 0;
    FGif.reset(DGifOpen(this, ReadData, &error));
    if (!FGif) Fail(error);
    // Extensions up to the first frame: the graphic control block before it gives its
    // transparent colour.
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        Check(DGifGetRecordType(FGif.get(), &type));
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type == TERMINATE_RECORD_TYPE) Fail(D_GIF_ERR_NO_IMAG_DSCR);
        if (type != EXTENSION_RECORD_TYPE) Fail(D_GIF_ERR_WRONG_RECORD);
        int code = 0;
        GifByteType* block = nullptr;
        Check(DGifGetExtension(FGif.get(), &code, &block));
        GraphicsControlBlock control;
        if (code == GRAPHICS_EXT_FUNC_CODE && block && DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
            FTransparent = control.TransparentColor;
        while (block) Check(DGifGetExtensionNext(FGif.get(), &block));
    }
    Check(DGifGetImageDesc(FGif.get()));
    // The rows asked for are kept as colour indexes, a byte a pixel; at most the whole frame.
    SetHeader(fileName, FGif->Image.Width, FGif->Image.Height, 1, Bytes({FGif->Image.Width, FGif->Image.Height}));
}

void TGifSource::Fail(int error) const {
    if (FStreamError) std::rethrow_exception(FStreamError);
    const char* text = error == D_GIF_ERR_READ_FAILED ? "the file is cut short" : GifErrorString(error);
    throw EDamagedGraphic(Format("The GIF file \"%s\" cannot be read: %s", {FFileName, text ? text : "unknown error"}));
}

int TGifSource::ReadData(GifFileType* gif, GifByteType* data, int length) {
    auto& source = *static_cast<TGifSource*>(gif->UserData);
    try {
        return static_cast<int>(source.FFile->Read(data, length));
    } catch (...) {
        if (!source.FStreamError) source.FStreamError = std::current_exception();
        return 0;
    }
}

template <class TRows>
void TGifSource::Read(const TRows& rows, const TRowSink& take) {
    const size_t width = static_cast<size_t>(Width());
    const int height = Height();
    // Each row comes once, in its pass's turn for an interlaced frame: only the rows asked for
    // are kept, each in its place among them, the others decoded into scratch.
    std::vector<int> slot(static_cast<size_t>(height), -1);
    for (size_t i = 0; i < rows.size(); ++i) slot[static_cast<size_t>(rows[i])] = static_cast<int>(i);
    const std::unique_ptr<uint8_t[]> kept = UnfilledBytes(width * rows.size());
    const std::unique_ptr<uint8_t[]> scratch = UnfilledBytes(width);
    const auto keptRow = [&](size_t i) { return kept.get() + width * i; };
    const auto line = [&](int y) {
        if (Stopped()) throw EAbort("Stopped");
        const int i = slot[static_cast<size_t>(y)];
        Check(DGifGetLine(FGif.get(), i >= 0 ? keptRow(static_cast<size_t>(i)) : scratch.get(), static_cast<int>(width)));
    };
    if (FGif->Image.Interlace) {
        for (int pass = 0; pass < 4; ++pass)
            for (int y = kPassStart[pass]; y < height; y += kPassStep[pass]) line(y);
    } else {
        for (int y = 0; y < height; ++y) line(y);
    }
    const ColorMapObject* map = FGif->Image.ColorMap ? FGif->Image.ColorMap : FGif->SColorMap;
    std::vector<uint8_t> row(width * 3);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int y = rows[i];
        const GifPixelType* in = keptRow(i);
        for (size_t x = 0; x < width; ++x) {
            uint8_t* out = row.data() + 3 * x;
            if (in[x] == FTransparent) {
                out[0] = out[1] = out[2] = 255;
            } else if (map && in[x] < map->ColorCount) {
                const GifColorType& c = map->Colors[in[x]];
                out[0] = c.Blue, out[1] = c.Green, out[2] = c.Red;
            } else {
                out[0] = out[1] = out[2] = 0;  // an index past the colour table
            }
        }
        take(y, row.data());
    }
}

}  // namespace

std::unique_ptr<TPhotoSource> OpenGif(std::unique_ptr<TStream> file, const std::string& fileName) {
    return std::make_unique<TGifSource>(std::move(file), fileName);
}

}  // namespace velmira
