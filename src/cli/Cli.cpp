#include "Cli.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/Bmp.h"
#include "base/Graphics.h"
#include "base/SafeSave.h"
#include "mosaic/Mosaic.h"
#include "Version.h"

namespace velmira {

namespace {

constexpr const char* kUsage =
    "usage: velmira-cli [-v] IN OUT          write the mosaic of picture IN to OUT\n"
    "       velmira-cli --convert IN OUT     write picture IN itself to OUT\n"
    "       velmira-cli --plugins            list the import-filter plug-ins found, and the\n"
    "                                        files that were found but cannot be used\n"
    "       velmira-cli -h                   show this help\n"
    "       velmira-cli --version            show the version\n"
    "\n"
    "IN is a Windows bitmap file or any picture an installed import filter reads. OUT is\n"
    "written as a 24-bit Windows bitmap file. It is replaced only once it is complete; on any\n"
    "failure it is left as it was, the message goes to the error output and the exit code is 1.\n";

constexpr const char* kNoPlugins = "This build reads Windows bitmap files only: it uses no plug-ins.\n";

struct Options {
    bool convert = false;
    bool verbose = false;
    bool help = false;
    bool plugins = false;
    bool version = false;
    std::vector<std::string> files;
};

bool Parse(const std::vector<std::string>& args, Options& options) {
    bool filesOnly = false;
    for (const std::string& arg : args) {
        if (!filesOnly && arg == "--") {
            filesOnly = true;
        } else if (!filesOnly && (arg == "-h" || arg == "--help")) {
            options.help = true;
        } else if (!filesOnly && (arg == "-v" || arg == "--verbose")) {
            options.verbose = true;
        } else if (!filesOnly && arg == "--convert") {
            options.convert = true;
        } else if (!filesOnly && arg == "--plugins") {
            options.plugins = true;
        } else if (!filesOnly && arg == "--version") {
            options.version = true;
        } else if (!filesOnly && arg.size() > 1 && arg[0] == '-') {
            return false;
        } else {
            options.files.push_back(arg);
        }
    }
    if (options.version) return args.size() == 1;
    if (options.plugins) return options.files.empty() && !options.convert;
    return options.help || options.files.size() == 2;
}

// Reads a picture file as the window's Open does, converted to the 24-bit working form.
TBitmap LoadPicture(const std::string& fileName, const TPictureSource& source) {
    TBitmap picture;
    if (source.Load)
        source.Load(picture, fileName);
    else
        picture.LoadFromFile(fileName);
    picture.SetPixelFormat(TPixelFormat::pf24bit);
    return picture;
}

void Save(const TBitmap& bitmap, const std::string& fileName) {
    if (bitmap.Empty())
        throw EInvalidGraphicOperation("There is nothing to save: the picture has no pixels");
    SaveFileSafely(fileName, [&](TStream& stream) { bitmap.SaveToStream(stream); });
}

// What the verbose line reports of a mosaic.
struct TMosaicSummary {
    int width, height;  // of the picture
    int h, g;
};

void CheckHasRows(const TMosaicSummary& s) {
    if (int64_t{s.g} * s.h == 0) throw EInvalidGraphicOperation(NoRowsMessage(s.width, s.height));
}

TMosaicSummary MosaicFromWholePicture(const std::string& in, const std::string& outName,
                                      const TPictureSource& source) {
    TBitmap picture = LoadPicture(in, source);
    TBitmap sample, grid, tile, mosaic;
    MakeMosaic(picture, sample, grid, tile, mosaic);
    const TMosaicSummary summary{picture.Width(), picture.Height(), sample.Height(), grid.Height()};
    CheckHasRows(summary);
    Save(mosaic, outName);
    return summary;
}

// The width × height stretch of the picture, nearest pixel by the canvas's rule, from the
// pixels picked out of the file.
TBitmap Stretch(bmp::TPixelPicker& picker, int width, int height) {
    TBitmap stretched;
    stretched.SetSize(width, height);
    std::vector<int> columns(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) columns[static_cast<size_t>(x)] = NearestSourcePixel(x, width, picker.Width());
    for (int y = 0; y < height; ++y)
        picker.Pick(NearestSourcePixel(y, height, picker.Height()), columns.data(), width, stretched.ScanLine(y));
    return stretched;
}

// The mosaic made as MosaicFromWholePicture makes it, from only the pixels its two stretches
// pick, and written row by row as it is made: at most g × h rows and 72 columns of the picture
// are read, and neither the picture nor the mosaic is ever held whole. Returns nothing, having
// written nothing, for a file that must be read whole to be known sound. Every fault raises what
// the whole path raises.
std::optional<TMosaicSummary> MosaicFromPickedPixels(const std::string& in, const std::string& outName) {
    TMosaicSummary summary;
    TBitmap pattern, grid;
    {
        // Closed before the output is written, which may replace it.
        TFileStream file(in, fmOpenRead | fmShareDenyWrite);
        std::unique_ptr<bmp::TPixelPicker> opened;
        try {
            opened = std::make_unique<bmp::TPixelPicker>(file);
        } catch (const EInvalidGraphic&) {
            return std::nullopt;  // not a bitmap file: perhaps one of a plug-in's formats
        }
        bmp::TPixelPicker& picker = *opened;
        if (!picker.CanPick()) return std::nullopt;
        const TMosaicSizes sizes = MosaicSizes(picker.Width(), picker.Height());
        summary = {picker.Width(), picker.Height(), sizes.h, sizes.g};
        CheckHasRows(summary);
        pattern = Stretch(picker, kTileWidth, sizes.h);
        grid = Stretch(picker, kGridWidth, sizes.g);
    }
    if (!MakeGreyPattern(pattern)) throw EDivByZero(std::string(kDivByZeroMessage));

    TMosaicRows rows(pattern, grid);
    SaveFileSafely(outName, [&](TStream& stream) {
        bmp::WriteBitmapFileHeader(kMosaicWidth, rows.Height(), stream);
        // Rows go out bottom row first, a few hundred kilobytes at a time.
        constexpr int kRowsAtOnce = 64;
        const size_t rowBytes = static_cast<size_t>(TBitmap::RowBytesFor(kMosaicWidth));
        std::vector<uint8_t> block(rowBytes * kRowsAtOnce, 0);
        for (int row = rows.Height() - 1; row >= 0;) {
            const int count = std::min(kRowsAtOnce, row + 1);
            for (int i = 0; i < count; ++i, --row) rows.Row(row, block.data() + rowBytes * static_cast<size_t>(i));
            stream.WriteBuffer(block.data(), static_cast<int64_t>(rowBytes * static_cast<size_t>(count)));
        }
    });
    return summary;
}

}  // namespace

bool ReadsPixelsDirectly(const std::string& fileName) {
    try {
        TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
        return bmp::TPixelPicker(file).CanPick();
    } catch (const Exception&) {
        return false;
    }
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, TReading reading,
           const TPictureSource& source) {
    Options options;
    if (!Parse(args, options)) {
        err << kUsage;
        return 2;
    }
    if (options.help) {
        out << kUsage;
        return 0;
    }
    if (options.version) {
        out << "velmira-cli " << VELMIRA_VERSION << "\n";
        return 0;
    }
    if (options.plugins) {
        if (source.ListPlugins)
            source.ListPlugins(out);
        else
            out << kNoPlugins;
        return 0;
    }
    const std::string& in = options.files[0];
    const std::string& outName = options.files[1];
    try {
        if (options.convert) {
            TBitmap picture = LoadPicture(in, source);
            Save(picture, outName);
            if (options.verbose)
                out << in << ": " << picture.Width() << " x " << picture.Height() << "\n";
            return 0;
        }
        std::optional<TMosaicSummary> made;
        if (reading == TReading::Auto) made = MosaicFromPickedPixels(in, outName);
        if (!made) made = MosaicFromWholePicture(in, outName, source);
        if (options.verbose)
            out << in << ": " << made->width << " x " << made->height << " -> " << kMosaicWidth << " x "
                << made->g * made->h << " (" << made->g << " rows of " << kGridWidth << " tiles of " << kTileWidth
                << " x " << made->h << ")\n";
        return 0;
    } catch (const Exception& e) {
        err << e.Message() << "\n";
    } catch (const std::bad_alloc&) {
        err << "Out of memory\n";
    }
    return 1;
}

}  // namespace velmira
