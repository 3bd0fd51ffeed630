#include "Cli.h"
#include "Batch.h"
#include "imagefile/ImageWriter.h"
#include "imagefile/PhotoSource.h"

#include <algorithm>
#include <cstring>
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
    "usage: velmira-cli [-v] [--tile-width N] [--tiles-per-row M] IN OUT\n"
    "                                        write the mosaic of picture IN to OUT\n"
    "       velmira-cli [options] --out-dir DIR IN...\n"
    "                                        write the mosaic of every picture IN, and of every\n"
    "                                        picture directly in a folder IN, to DIR\n"
    "       velmira-cli --convert IN OUT     write picture IN itself to OUT\n"
    "       velmira-cli --plugins            list the import-filter plug-ins found, and the\n"
    "                                        files that were found but cannot be used\n"
    "       velmira-cli -h                   show this help\n"
    "       velmira-cli --version            show the version\n"
    "\n"
    "  --tile-width N      each tile is the picture shrunk to N pixels wide (default 24)\n"
    "  --tiles-per-row M   M tiles in each row of the mosaic (default 48); the mosaic is N x M\n"
    "                      pixels wide. N and M are whole numbers from 1 to 4096.\n"
    "\n"
    "With --out-dir (made when missing) each mosaic goes to DIR/NAME-mosaic.EXT, NAME being the\n"
    "picture's name without its extension (with it, when two pictures would share a name; when their\n"
    "whole names are one, the later ones add -2, -3 and so on: a.jpg-mosaic-2.bmp):\n"
    "  --format bmp|png|jpg  the outputs' format (default bmp)\n"
    "  --overwrite           replace outputs that exist (without it they are skipped)\n"
    "  -j N                  make N pictures at a time (default: one a processor)\n"
    "  -q                    print only failures and the summary\n"
    "Other files in a folder are passed over, and so are DIR's files named as outputs are (mosaics,\n"
    "never inputs). A picture that fails is reported and the rest go on; the exit code is 0 when\n"
    "every picture was made or skipped, 1 when any failed or there was none, 130 after Ctrl+C (which\n"
    "abandons the pictures being made).\n"
    "\n"
    "%s"
    "OUT is written as an 8-bit RGB PNG file when its name ends in .png, as a baseline JPEG\n"
    "(quality 92, colour at full resolution) when it ends in .jpg or .jpeg, as a 24-bit Windows\n"
    "bitmap file otherwise. It is replaced only once it is complete; on any failure it is left as\n"
    "it was, the message goes to the error output and the exit code is 1.\n"
    "\n"
    "example: a poster, 72-pixel tiles 48 to a row (3456 pixels wide, A3 at 300 dpi), as PNG:\n"
    "       velmira-cli --tile-width 72 --tiles-per-row 48 photo.jpg poster.png\n"
    "example: every photo of a folder, as JPEG:\n"
    "       velmira-cli --format jpg --out-dir mosaics holiday\n";

// What IN may be, in each build.
constexpr const char* kReadsThroughPlugins =
    "IN is a Windows bitmap file or any picture an installed import filter reads.\n";
constexpr const char* kReadsPhotos =
    "IN is a Windows bitmap, JPEG, PNG, WebP, GIF (its first frame) or TIFF (its first page)\n"
    "file, known by its first bytes, not its name. Photos are turned upright by their\n"
    "orientation tag and transparent parts become white; of a JPEG only the rows the mosaic\n"
    "needs are decoded.\n";


// The usage text, saying what this build reads.
std::string Usage() {
    std::string text = kUsage;
    const size_t at = text.find("%s");
    text.replace(at, 2, ReadsPhotoFormat(TPhotoFormat::Jpeg) ? kReadsPhotos : kReadsThroughPlugins);
    return text;
}

struct Options {
    bool convert = false;
    bool verbose = false;
    bool help = false;
    bool plugins = false;
    bool version = false;
    TMosaicShape shape;
    bool shaped = false;  // --tile-width or --tiles-per-row was given
    std::vector<std::string> files;
    // Many pictures into a folder.
    std::string outDir, format, jobs;
    bool overwrite = false, quiet = false;
    bool Batch() const { return !outDir.empty(); }
};

// The options without a value.
struct TSwitch {
    const char* name;
    const char* shortName;  // or null
    bool Options::*field;
};
const TSwitch kSwitches[] = {
    {"--help", "-h", &Options::help},
    {"--verbose", "-v", &Options::verbose},
    {"--convert", nullptr, &Options::convert},
    {"--plugins", nullptr, &Options::plugins},
    {"--version", nullptr, &Options::version},
    {"--overwrite", nullptr, &Options::overwrite},
    {"--quiet", "-q", &Options::quiet},
};

// The options of many pictures that take a text: "--name VALUE" or "--name=VALUE" ("-jN" too).
struct TTextOption {
    const char* name;
    const char* shortName;  // or null
    std::string Options::*field;
};
const TTextOption kTextOptions[] = {
    {"--out-dir", nullptr, &Options::outDir},
    {"--format", nullptr, &Options::format},
    {"--jobs", "-j", &Options::jobs},
};

// The output formats of many pictures, by --format, and their files' extensions.
struct TOutputFormat {
    const char* name;
    const char* extension;
};
const TOutputFormat kOutputFormats[] = {{"bmp", ".bmp"}, {"png", ".png"}, {"jpg", ".jpg"}};
constexpr int kMaxWorkers = 256;

// The options that take a whole number from kMinShapeValue to kMaxShapeValue: "--name N" or "--name=N".
struct TShapeOption {
    const char* name;
    int TMosaicShape::*field;
};
const TShapeOption kShapeOptions[] = {
    {"--tile-width", &TMosaicShape::TileWidth},
    {"--tiles-per-row", &TMosaicShape::TilesPerRow},
};

bool ParseShapeValue(const std::string& text, int& value) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(text);
    return value >= kMinShapeValue && value <= kMaxShapeValue;
}

// Fills options from the arguments; false when they make no command. wrong then says what is
// wrong with an option's value, or stays empty when the usage says it best.
bool Parse(const std::vector<std::string>& args, Options& options, std::string& wrong) {
    bool filesOnly = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (filesOnly || arg.size() < 2 || arg[0] != '-') {
            options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            filesOnly = true;
            continue;
        }
        const TSwitch* flag = nullptr;
        for (const TSwitch& s : kSwitches)
            if (arg == s.name || (s.shortName && arg == s.shortName)) flag = &s;
        if (flag) {
            options.*(flag->field) = true;
            continue;
        }
        const TTextOption* text = nullptr;
        for (const TTextOption& o : kTextOptions) {
            for (const char* name : {o.name, o.shortName}) {
                if (!name || text) continue;
                const std::string n = name;
                if (arg == n) {
                    if (i + 1 >= args.size()) {
                        wrong = Format("%s needs a value", {n});
                        return false;
                    }
                    text = &o, options.*(o.field) = args[++i];
                } else if (arg.rfind(n + "=", 0) == 0) {
                    text = &o, options.*(o.field) = arg.substr(n.size() + 1);
                } else if (n == "-j" && arg.rfind(n, 0) == 0) {
                    text = &o, options.*(o.field) = arg.substr(2);
                }
            }
        }
        if (text) {
            if ((options.*(text->field)).empty()) {
                wrong = Format("%s needs a value", {text->name});
                return false;
            }
            continue;
        }
        const TShapeOption* shape = nullptr;
        std::string value;
        for (const TShapeOption& o : kShapeOptions) {
            const std::string name = o.name;
            if (arg == name && i + 1 < args.size()) {
                shape = &o, value = args[++i];
            } else if (arg == name) {
                wrong = Format("%s needs a value: a whole number from %d to %d",
                               {name, std::to_string(kMinShapeValue), std::to_string(kMaxShapeValue)});
                return false;
            } else if (arg.rfind(name + "=", 0) == 0) {
                shape = &o, value = arg.substr(name.size() + 1);
            }
        }
        if (!shape) return false;
        if (!ParseShapeValue(value, options.shape.*(shape->field))) {
            wrong = Format("%s takes a whole number from %d to %d, not \"%s\"",
                           {shape->name, std::to_string(kMinShapeValue), std::to_string(kMaxShapeValue), value});
            return false;
        }
        options.shaped = true;
    }
    if (options.version) return args.size() == 1;
    if (options.help) return true;
    const bool batchOnly = !options.format.empty() || !options.jobs.empty() || options.overwrite || options.quiet;
    if (options.Batch()) {
        if (options.format.empty()) options.format = "bmp";
        if (std::none_of(std::begin(kOutputFormats), std::end(kOutputFormats),
                         [&](const TOutputFormat& f) { return options.format == f.name; })) {
            wrong = Format("--format takes bmp, png or jpg, not \"%s\"", {options.format});
            return false;
        }
        if (!options.jobs.empty()) {
            int jobs = 0;
            if (options.jobs.size() > 3 || options.jobs.find_first_not_of("0123456789") != std::string::npos ||
                (jobs = std::stoi(options.jobs)) < 1 || jobs > kMaxWorkers) {
                wrong = Format("-j takes a whole number from 1 to %d, not \"%s\"",
                               {std::to_string(kMaxWorkers), options.jobs});
                return false;
            }
        }
        return !options.files.empty() && !options.convert && !options.plugins && !options.verbose;
    }
    if (batchOnly) {
        wrong = "--format, -j, --overwrite and -q go with --out-dir";
        return false;
    }
    if (options.plugins) return options.files.empty() && !options.convert && !options.shaped;
    return options.files.size() == 2 && !(options.convert && options.shaped);
}

// Writes a width × height picture whose rows come from rows to fileName through the safe save: a
// PNG or JPEG file when its name says so, a 24-bit bitmap file otherwise.
// A stop asked for while rows are written abandons the file: the safe save removes it.
void SaveRows(const std::string& fileName, int width, int height, const TRowSource& source, TStopFlag stop) {
    const TRowSource rows = !stop ? source : TRowSource([&](int row, uint8_t* out) {
        if (stop->load()) throw EAbort("Stopped");
        source(row, out);
    });
    switch (ImageFileTypeOf(fileName)) {
        case TImageFileType::Png:
            SaveFileSafely(fileName, [&](TStream& stream) { WritePngRows(stream, width, height, rows); });
            return;
        case TImageFileType::Jpeg:
            CheckJpegSize(width, height);  // before the temporary file is made
            SaveFileSafely(fileName, [&](TStream& stream) { WriteJpegRows(stream, width, height, rows); });
            return;
        case TImageFileType::Bitmap:
            break;
    }
    SaveFileSafely(fileName, [&](TStream& stream) {
        bmp::WriteBitmapFileHeader(width, height, stream);
        // Rows go out bottom row first, a few hundred kilobytes at a time; the padding stays zero.
        constexpr int64_t kBlockBytes = int64_t{256} << 10;
        const int64_t rowBytes = TBitmap::RowBytesFor(width);
        const int rowsAtOnce = static_cast<int>(std::clamp<int64_t>(kBlockBytes / rowBytes, 1, 64));
        std::vector<uint8_t> block(static_cast<size_t>(rowBytes) * static_cast<size_t>(rowsAtOnce), 0);
        for (int row = height - 1; row >= 0;) {
            const int count = std::min(rowsAtOnce, row + 1);
            for (int i = 0; i < count; ++i, --row) rows(row, block.data() + static_cast<size_t>(rowBytes) * i);
            stream.WriteBuffer(block.data(), rowBytes * count);
        }
    });
}

// Reads a picture file, converted to the 24-bit working form: a photo of a format the build reads
// by its first bytes with the build's own reader; anything else as the window's Open does, through
// the plug-ins where the tool has them, else with the bitmap reader.
TBitmap LoadPicture(const std::string& fileName, const TPictureSource& source, TStopFlag stop = nullptr) {
    TBitmap picture;
    // A file that cannot be opened is left to the plug-ins' loader where there is one, which says
    // so in its own words.
    TPhotoFormat format = TPhotoFormat::Unknown;
    if (source.Load) {
        try {
            format = SniffPhotoFile(fileName);
        } catch (const EFOpenError&) {
        }
    } else {
        format = SniffPhotoFile(fileName);
    }
    std::unique_ptr<TPhotoSource> photo =
        format != TPhotoFormat::Bitmap && ReadsPhotoFormat(format) ? OpenPhoto(fileName) : nullptr;
    if (photo) {
        photo->SetStop(stop);
        picture = ReadWholePhoto(*photo);
    } else if (source.Load) {
        source.Load(picture, fileName);
    } else if (format == TPhotoFormat::Bitmap) {
        picture.LoadFromFile(fileName);
    } else {
        throw EInvalidGraphic(UnreadableFormatMessage(fileName, format));
    }
    picture.SetPixelFormat(TPixelFormat::pf24bit);
    return picture;
}

void Save(const TBitmap& bitmap, const std::string& fileName, TStopFlag stop = nullptr) {
    if (bitmap.Empty())
        throw EInvalidGraphicOperation("There is nothing to save: the picture has no pixels");
    SaveRows(fileName, bitmap.Width(), bitmap.Height(), [&](int row, uint8_t* out) {
        std::memcpy(out, bitmap.ScanLine(row), static_cast<size_t>(bitmap.Width()) * 3);
    }, stop);
}

// What the verbose line reports of a mosaic.
struct TMosaicSummary {
    int width, height;  // of the picture
    int h, g;
};

void CheckHasRows(const TMosaicSummary& s, const TMosaicShape& shape) {
    if (int64_t{s.g} * s.h == 0) throw EInvalidGraphicOperation(NoRowsMessage(s.width, s.height, shape));
}

// The sizes of the mosaic of a width × height picture; a mosaic past the bound names the options
// that shape it.
TMosaicSizes SizesFor(int width, int height, const TMosaicShape& shape) {
    try {
        return MosaicSizes(width, height, shape);
    } catch (const EOutOfMemory& e) {
        if (shape == TMosaicShape{}) throw;
        throw EOutOfMemory(Format("%s: make --tile-width (%d) or --tiles-per-row (%d) smaller",
                                  {e.Message(), std::to_string(shape.TileWidth), std::to_string(shape.TilesPerRow)}));
    }
}

// Writes the mosaic of a grey pattern and a colour grid, a row at a time as it is made.
void SaveMosaic(TBitmap& pattern, const TBitmap& grid, const std::string& outName, TStopFlag stop) {
    if (!MakeGreyPattern(pattern)) throw EDivByZero(std::string(kDivByZeroMessage));
    TMosaicRows rows(pattern, grid);
    SaveRows(outName, rows.Width(), rows.Height(), [&](int row, uint8_t* out) { rows.Row(row, out); }, stop);
}

TMosaicSummary MosaicFromWholePicture(const std::string& in, const std::string& outName,
                                      const TPictureSource& source, const TMosaicShape& shape, TStopFlag stop) {
    TBitmap picture = LoadPicture(in, source, stop);
    if (shape == TMosaicShape{}) {
        // The window's own Make.
        TBitmap sample, grid, tile, mosaic;
        MakeMosaic(picture, sample, grid, tile, mosaic);
        const TMosaicSummary summary{picture.Width(), picture.Height(), sample.Height(), grid.Height()};
        CheckHasRows(summary, shape);
        Save(mosaic, outName, stop);
        return summary;
    }
    const TMosaicSizes sizes = SizesFor(picture.Width(), picture.Height(), shape);
    const TMosaicSummary summary{picture.Width(), picture.Height(), sizes.h, sizes.g};
    CheckHasRows(summary, shape);
    TBitmap pattern, grid;
    pattern.SetSize(shape.TileWidth, sizes.h);
    pattern.Canvas().StretchDraw({0, 0, shape.TileWidth, sizes.h}, picture);
    grid.SetSize(shape.TilesPerRow, sizes.g);
    grid.Canvas().StretchDraw({0, 0, shape.TilesPerRow, sizes.g}, picture);
    SaveMosaic(pattern, grid, outName, stop);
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
// pick, and written row by row as it is made: at most g × h rows and N + M columns of the picture
// are read, and neither the picture nor the mosaic is ever held whole. Returns nothing, having
// written nothing, for a file that must be read whole to be known sound. Every fault raises what
// the whole path raises.
std::optional<TMosaicSummary> MosaicFromPickedPixels(const std::string& in, const std::string& outName,
                                                     const TMosaicShape& shape, TStopFlag stop) {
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
        const TMosaicSizes sizes = SizesFor(picker.Width(), picker.Height(), shape);
        summary = {picker.Width(), picker.Height(), sizes.h, sizes.g};
        CheckHasRows(summary, shape);
        pattern = Stretch(picker, shape.TileWidth, sizes.h);
        grid = Stretch(picker, shape.TilesPerRow, sizes.g);
    }
    SaveMosaic(pattern, grid, outName, stop);
    return summary;
}

// The mosaic of a photo made from only the pixels its two stretches pick, in one pass over the
// file that decodes only the rows holding them (or the whole picture, for a format whose library
// decodes nothing less), as MosaicFromWholePicture makes it. Returns nothing, having read nothing,
// for a file that is no photo this build reads.
std::optional<TMosaicSummary> MosaicFromPhoto(const std::string& in, const std::string& outName,
                                              const TMosaicShape& shape, TStopFlag stop) {
    TMosaicSummary summary;
    TBitmap pattern, grid;
    {
        // Closed before the output is written, which may replace it.
        const TPhotoFormat format = SniffPhotoFile(in);
        if (format == TPhotoFormat::Bitmap || !ReadsPhotoFormat(format)) return std::nullopt;
        std::unique_ptr<TPhotoSource> photo = OpenPhoto(in);
        if (!photo) return std::nullopt;
        photo->SetStop(stop);
        const TMosaicSizes sizes = SizesFor(photo->UprightWidth(), photo->UprightHeight(), shape);
        summary = {photo->UprightWidth(), photo->UprightHeight(), sizes.h, sizes.g};
        // Read before the rows are counted, so that a damaged file fails as on the whole road.
        StretchPhoto(*photo, pattern, shape.TileWidth, sizes.h, grid, shape.TilesPerRow, sizes.g);
    }
    CheckHasRows(summary, shape);
    SaveMosaic(pattern, grid, outName, stop);
    return summary;
}

// The mosaic of one picture file written to outName, by the quickest road that gives the
// window's pixels.
TMosaicSummary MakeMosaicFile(const std::string& in, const std::string& outName, const TMosaicShape& shape,
                              TReading reading, const TPictureSource& source, TStopFlag stop) {
    std::optional<TMosaicSummary> made;
    if (reading == TReading::Auto) made = MosaicFromPickedPixels(in, outName, shape, stop);
    if (reading == TReading::Auto && !made) made = MosaicFromPhoto(in, outName, shape, stop);
    if (!made) made = MosaicFromWholePicture(in, outName, source, shape, stop);
    return *made;
}

// The mosaics of many pictures into a folder, each made as the one-picture command makes it.
// Plug-ins promise nothing about threads: the plug-in layer makes the calls into one library one
// at a time, and gives each worker helper processes of its own.
int RunMany(const Options& options, std::ostream& out, std::ostream& err, TReading reading,
            const TPictureSource& source, const TConsole& console) {
    TBatchJob job;
    job.Inputs = options.files;
    job.OutDir = options.outDir;
    for (const TOutputFormat& f : kOutputFormats)
        if (options.format == f.name) job.Extension = f.extension;
    job.Overwrite = options.overwrite;
    job.Quiet = options.quiet;
    job.Workers = options.jobs.empty() ? DefaultWorkers() : std::min(std::stoi(options.jobs), DefaultWorkerCap());
    job.IsPicture = source.IsPicture;
    job.AsWorker = source.AsWorker;
    const TMosaicShape shape = options.shape;
    return RunBatch(
        job,
        [&](const std::string& in, const std::string& outName, TStopFlag stop) {
            MakeMosaicFile(in, outName, shape, reading, source, stop);
        },
        out, err, console);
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
           const TPictureSource& source, const TConsole& console) {
    Options options;
    if (std::string wrong; !Parse(args, options, wrong)) {
        if (wrong.empty())
            err << Usage();
        else
            err << "velmira-cli: " << wrong << "\n";
        return 2;
    }
    if (options.help) {
        out << Usage();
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
            out << "This build uses no plug-ins: it reads " << ReadFormatsText() << " files itself.\n";
        return 0;
    }
    if (options.Batch()) return RunMany(options, out, err, reading, source, console);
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
        const TMosaicShape& shape = options.shape;
        const std::optional<TMosaicSummary> made = MakeMosaicFile(in, outName, shape, reading, source, nullptr);
        if (options.verbose)
            out << in << ": " << made->width << " x " << made->height << " -> " << shape.Width() << " x "
                << made->g * made->h << " (" << made->g << " rows of " << shape.TilesPerRow << " tiles of "
                << shape.TileWidth << " x " << made->h << ")\n";
        return 0;
    } catch (const Exception& e) {
        err << e.Message() << "\n";
    } catch (const std::bad_alloc&) {
        err << "Out of memory\n";
    }
    return 1;
}

}  // namespace velmira
