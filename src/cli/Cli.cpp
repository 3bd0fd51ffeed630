#include "Cli.h"

#include <memory>

#include "base/Graphics.h"
#include "base/SafeSave.h"
#include "mosaic/Mosaic.h"

namespace velmira {

namespace {

constexpr const char* kUsage =
    "usage: velmira-cli [-v] IN OUT          write the mosaic of picture IN to OUT\n"
    "       velmira-cli --convert IN OUT     write picture IN itself to OUT\n"
    "       velmira-cli -h                   show this help\n"
    "\n"
    "OUT is written as a 24-bit Windows bitmap file. It is replaced only once it is complete;\n"
    "on any failure it is left as it was, the message goes to the error output and the exit\n"
    "code is 1.\n";

struct Options {
    bool convert = false;
    bool verbose = false;
    bool help = false;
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
        } else if (!filesOnly && arg.size() > 1 && arg[0] == '-') {
            return false;
        } else {
            options.files.push_back(arg);
        }
    }
    return options.help || options.files.size() == 2;
}

// Reads a picture file as the window's Open does, converted to the 24-bit working form.
TBitmap LoadPicture(const std::string& fileName) {
    TBitmap picture;
    picture.LoadFromFile(fileName);
    picture.SetPixelFormat(TPixelFormat::pf24bit);
    return picture;
}

void Save(const TBitmap& bitmap, const std::string& fileName) {
    if (bitmap.Empty())
        throw EInvalidGraphicOperation("There is nothing to save: the picture has no pixels");
    SaveFileSafely(fileName, [&](TStream& stream) { bitmap.SaveToStream(stream); });
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Options options;
    if (!Parse(args, options)) {
        err << kUsage;
        return 2;
    }
    if (options.help) {
        out << kUsage;
        return 0;
    }
    const std::string& in = options.files[0];
    const std::string& outName = options.files[1];
    try {
        TBitmap picture = LoadPicture(in);
        if (options.convert) {
            Save(picture, outName);
            if (options.verbose)
                out << in << ": " << picture.Width() << " x " << picture.Height() << "\n";
            return 0;
        }
        TBitmap sample, grid, tile, mosaic;
        MakeMosaic(picture, sample, grid, tile, mosaic);
        if (mosaic.Empty())
            throw EInvalidGraphicOperation(
                "The mosaic has no rows: the picture is too flat (%d × %d); it needs a height of "
                "at least one 24th of its width",
                {std::to_string(picture.Width()), std::to_string(picture.Height())});
        Save(mosaic, outName);
        if (options.verbose)
            out << in << ": " << picture.Width() << " x " << picture.Height() << " -> " << mosaic.Width()
                << " x " << mosaic.Height() << " (" << grid.Height() << " rows of " << kGridWidth
                << " tiles of " << sample.Width() << " x " << sample.Height() << ")\n";
        return 0;
    } catch (const Exception& e) {
        err << e.Message() << "\n";
    } catch (const std::bad_alloc&) {
        err << "Out of memory\n";
    }
    return 1;
}

}  // namespace velmira
