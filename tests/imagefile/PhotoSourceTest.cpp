// The native photo readers, against ImageMagick's reading of the same files and against the
// pictures the files were made of; the sampled road against the whole picture; damaged files.
// Fixtures are made at test time by ImageMagick from pictures written here, and where it writes
// no tag (orientation in JPEG, PNG and WebP), by adding the tag to its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <zlib.h>

#include "TestFiles.h"
#include "base/Graphics.h"
#include "cli/Cli.h"
#include "base/SysUtils.h"
#include "imagefile/PhotoSource.h"
#include "imagefile/PhotoTags.h"

namespace velmira {
namespace {

using test::ReadAll;
using test::ScratchDir;
using test::WriteAll;

// ImageMagick itself: the one in the system's folder where there is one.
std::string Convert() { return std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert"; }

void Shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
}

// A picture of odd size with smooth parts and noise, blue, green, red; with alpha when asked,
// every level from clear to solid.
struct TPicture {
    int width, height;
    bool alpha;
    std::vector<uint8_t> rgba;  // red, green, blue, alpha
};

TPicture MakePicture(int width, int height, bool alpha, unsigned seed = 7) {
    TPicture p{width, height, alpha, std::vector<uint8_t>(size_t(width) * height * 4)};
    unsigned state = seed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1103515245 + 12345;
            uint8_t* px = &p.rgba[(size_t(y) * width + x) * 4];
            px[0] = uint8_t(x * 255 / std::max(1, width - 1));
            px[1] = uint8_t(y * 255 / std::max(1, height - 1));
            px[2] = uint8_t((state >> 16) & 0xFF);
            px[3] = alpha ? uint8_t((x * 7 + y * 13) & 0xFF) : 255;
        }
    return p;
}

// As a PPM (no alpha) or PAM file, which ImageMagick reads as it stands.
void WriteNetpbm(const TPicture& p, const std::string& fileName) {
    std::ostringstream head;
    if (p.alpha)
        head << "P7\nWIDTH " << p.width << "\nHEIGHT " << p.height << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    else
        head << "P6\n" << p.width << " " << p.height << "\n255\n";
    std::string text = head.str();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    for (size_t i = 0; i < p.rgba.size(); i += 4)
        bytes.insert(bytes.end(), p.rgba.begin() + long(i), p.rgba.begin() + long(i) + (p.alpha ? 4 : 3));
    WriteAll(fileName, bytes);
}

// The picture as the readers give it: laid onto white, blue, green, red.
TBitmap Expected(const TPicture& p) {
    TBitmap b;
    b.SetSize(p.width, p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* in = &p.rgba[(size_t(y) * p.width + x) * 4];
            uint8_t* out = b.ScanLine(y) + 3 * x;
            const unsigned a = in[3];
            for (int c = 0; c < 3; ++c) out[c] = uint8_t((in[2 - c] * a + 255 * (255 - a) + 127) / 255);
        }
    return b;
}

// The largest difference of any channel; -1 for pictures of different sizes.
int MaxDifference(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
    int most = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int i = 0; i < a.Width() * 3; ++i) most = std::max(most, std::abs(a.ScanLine(y)[i] - b.ScanLine(y)[i]));
    return most;
}

TBitmap ReadBitmap(const std::string& fileName) {
    TBitmap b;
    b.LoadFromFile(fileName);
    b.SetPixelFormat(TPixelFormat::pf24bit);
    return b;
}

// What ImageMagick reads of a file: turned upright, laid onto white.
TBitmap ImageMagicksReading(const std::string& file, const ScratchDir& dir) {
    const std::string out = dir.File("reference.bmp");
    Shell(Convert() + " '" + file + "[0]' -auto-orient -background white -alpha remove -alpha off -type TrueColor BMP3:'" +
        out + "'");
    return ReadBitmap(out);
}

struct CliResult {
    int code;
    std::string out, err;
};

CliResult RunTool(std::vector<std::string> args, TReading reading = TReading::Auto) {
    std::ostringstream out, err;
    const int code = RunCli(args, out, err, reading);
    return {code, out.str(), err.str()};
}

TBitmap Converted(const std::string& file, const ScratchDir& dir) {
    const std::string out = dir.File("converted.bmp");
    const CliResult run = RunTool({"--convert", file, out});
    EXPECT_EQ(run.code, 0) << file << ": " << run.err;
    EXPECT_EQ(run.err, "") << file;
    return ReadBitmap(out);
}

// ---- Tags added to a file ----

// The Exif block of one orientation: a big-endian TIFF header and one directory with the tag.
std::vector<uint8_t> ExifBlock(int orientation) {
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0, 0, 0, 0, 0};
}

void AppendBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void AppendLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> JpegWithOrientation(const std::vector<uint8_t>& jpeg, int orientation) {
    std::vector<uint8_t> segment{0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    const std::vector<uint8_t> block = ExifBlock(orientation);
    segment.insert(segment.end(), block.begin(), block.end());
    segment[2] = uint8_t((segment.size() - 2) >> 8), segment[3] = uint8_t(segment.size() - 2);
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

std::vector<uint8_t> PngChunk(const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> chunk;
    AppendBe32(chunk, uint32_t(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    AppendBe32(chunk, uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4))));
    return chunk;
}

// An eXIf chunk after the header chunk (8 + 25 bytes into the file).
std::vector<uint8_t> PngWithOrientation(const std::vector<uint8_t>& png, int orientation) {
    std::vector<uint8_t> out(png.begin(), png.begin() + 33);
    const std::vector<uint8_t> chunk = PngChunk("eXIf", ExifBlock(orientation));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

// A simple WebP file made extended: a VP8X chunk that announces Exif, the picture's own chunk,
// then the EXIF chunk.
std::vector<uint8_t> WebpWithOrientation(const std::vector<uint8_t>& webp, int orientation, int width, int height) {
    std::vector<uint8_t> body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    AppendLe(body, 10, 4);
    body.insert(body.end(), {0x08, 0, 0, 0});
    AppendLe(body, uint32_t(width - 1), 3);
    AppendLe(body, uint32_t(height - 1), 3);
    body.insert(body.end(), webp.begin() + 12, webp.end());
    const std::vector<uint8_t> block = ExifBlock(orientation);
    body.insert(body.end(), {'E', 'X', 'I', 'F'});
    AppendLe(body, uint32_t(block.size()), 4);
    body.insert(body.end(), block.begin(), block.end());
    std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
    AppendLe(out, uint32_t(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ImageMagick's operation that stores an upright picture so that the orientation tag turns it
// upright again.
const char* kStoreFor[9] = {"", "", "-flop", "-rotate 180", "-flip", "-transpose", "-rotate 270", "-transverse",
                            "-rotate 90"};
// ImageMagick's names of the orientations, for the TIFF tag it writes.
const char* kOrientName[9] = {"",         "TopLeft",  "TopRight",    "BottomRight", "BottomLeft",
                              "LeftTop", "RightTop", "RightBottom", "LeftBottom"};

// ---- Fixtures ----

struct TFixture {
    const char* name;  // the file's name; its extension is ImageMagick's format
    bool alpha;        // made from the picture with alpha
    const char* options;
    int tolerance;  // against ImageMagick's reading
    bool exact;     // the pixels are the picture's own, laid onto white
};

// Every layout each library gives, made from a 67 × 45 picture.
const TFixture kFixtures[] = {
    {"rgb.png", false, "PNG24:", 0, true},
    {"rgba.png", true, "PNG32:", 1, true},
    {"rgb16.png", false, "-depth 16 PNG48:", 0, true},
    {"rgba16.png", true, "-depth 16 PNG64:", 1, true},
    {"palette.png", false, "-colors 200 PNG8:", 0, false},
    {"grey1.png", false, "-colorspace Gray -threshold 50% -depth 1 -define png:color-type=0 -define png:bit-depth=1", 0, false},
    {"grey8.png", false, "-colorspace Gray -define png:color-type=0 -define png:bit-depth=8", 0, false},
    {"grey16.png", false, "-colorspace Gray -depth 16 -define png:color-type=0", 0, false},
    {"greyalpha.png", true, "-colorspace Gray -define png:color-type=4", 1, false},
    {"interlaced.png", true, "-interlace PNG PNG32:", 1, true},
    {"444.jpg", false, "-quality 90 -sampling-factor 1x1", 0, false},
    {"422.jpg", false, "-quality 90 -sampling-factor 2x1", 0, false},
    {"420.jpg", false, "-quality 90 -sampling-factor 2x2", 0, false},
    {"progressive.jpg", false, "-interlace JPEG", 0, false},
    {"grey.jpg", false, "-colorspace Gray", 0, false},
    {"cmyk.jpg", false, "-colorspace CMYK", 2, false},
    {"lossless.webp", false, "-define webp:lossless=true", 0, true},
    {"alpha.webp", true, "-define webp:lossless=true", 1, true},
    {"lossy.webp", false, "-quality 80", 0, false},
    {"palette.gif", false, "-colors 256", 0, false},
    {"transparent.gif", true, "-channel A -threshold 50% +channel -colors 64", 0, false},
    {"interlaced.gif", false, "-interlace GIF -colors 128", 0, false},
    {"rgb.tif", false, "-compress None", 0, true},
    {"lzw.tif", false, "-compress LZW", 0, true},
    {"tiled.tif", false, "-compress LZW -define tiff:tile-geometry=16x16", 0, true},
    {"rgba.tif", true, "-alpha on", 1, true},
    {"greyalpha.tif", true, "-colorspace Gray", 1, false},
    {"rgb16.tif", false, "-depth 16", 0, true},
    {"grey.tif", false, "-colorspace Gray", 0, false},
    // libtiff's own conversion drops the low bits of 16-bit grey and of a palette's 16-bit
    // colours where ImageMagick rounds them.
    {"grey16.tif", false, "-colorspace Gray -depth 16", 1, false},
    {"palette.tif", false, "-colors 100 -type Palette", 1, false},
    {"cmyk.tif", false, "-colorspace CMYK", 2, false},
};

// ImageMagick writes source to file with options; options ending in "NAME:" name the coder,
// which goes before the file's name.
void ConvertWith(const std::string& source, std::string options, const std::string& file) {
    std::string coder;
    if (!options.empty() && options.back() == ':') {
        const size_t space = options.rfind(' ');
        coder = options.substr(space == std::string::npos ? 0 : space + 1);
        options = space == std::string::npos ? "" : options.substr(0, space);
    }
    Shell(Convert() + " '" + source + "' " + options + " '" + coder + file + "'");
}

std::string MakeFixture(const TFixture& f, const ScratchDir& dir, const TPicture& picture) {
    const std::string source = dir.File(picture.alpha ? "picture.pam" : "picture.ppm");
    if (!std::filesystem::exists(source)) WriteNetpbm(picture, source);
    const std::string file = dir.File(f.name);
    ConvertWith(source, f.options, file);
    return file;
}

TEST(PhotoReaders, EveryLayoutReadsAsImageMagickReadsIt) {
    ScratchDir dir;
    const TPicture plain = MakePicture(67, 45, false), clear = MakePicture(67, 45, true);
    for (const TFixture& f : kFixtures) {
        const TPicture& picture = f.alpha ? clear : plain;
        const std::string file = MakeFixture(f, dir, picture);
        const TBitmap ours = Converted(file, dir);
        const int difference = MaxDifference(ours, ImageMagicksReading(file, dir));
        EXPECT_GE(difference, 0) << f.name << ": sizes differ";
        EXPECT_LE(difference, f.tolerance) << f.name;
        if (f.exact) EXPECT_EQ(MaxDifference(ours, Expected(picture)), 0) << f.name << ": not the picture's own pixels";
    }
}

// A TIFF is decoded a band of whole strips or tiles at a time: pictures of many bands, in strips,
// in tiles, in JPEG-coded strips and stored from the bottom up, read whole as ImageMagick reads
// them, and the rows the mosaic samples are the whole picture's rows.
TEST(PhotoReaders, ATiffOfManyBandsReadsAsItsWholePicture) {
    ScratchDir dir;
    const TPicture picture = MakePicture(1500, 1100, false);
    WriteNetpbm(picture, dir.File("picture.ppm"));
    const struct {
        const char* name;
        const char* options;
        int tolerance;  // against ImageMagick's reading
        bool own;       // the pixels are the picture's own
    } cases[] = {{"strips.tif", "-compress LZW -define tiff:rows-per-strip=16", 0, true},
                 {"tiles.tif", "-compress LZW -define tiff:tile-geometry=64x64", 0, true},
                 {"jpeg.tif", "-compress JPEG -quality 90 -define tiff:rows-per-strip=16", 8, false},
                 {"planes.tif", "-compress LZW -interlace Plane -define tiff:rows-per-strip=16", 0, true},
                 {"palette.tif", "-colors 200 -type Palette -compress LZW -define tiff:rows-per-strip=16", 1, false},
                 {"bottomup.tif", "-orient BottomLeft -compress None -define tiff:rows-per-strip=5", 0, false}};
    for (const auto& c : cases) {
        const std::string file = dir.File(c.name);
        ConvertWith(dir.File("picture.ppm"), c.options, file);
        const TBitmap whole = Converted(file, dir);
        EXPECT_LE(MaxDifference(whole, ImageMagicksReading(file, dir)), c.tolerance) << c.name;
        if (c.own) EXPECT_EQ(MaxDifference(whole, Expected(picture)), 0) << c.name << ": not the picture's own pixels";
        // The stored rows, every one, then a few of them from a source of their own.
        const std::unique_ptr<TPhotoSource> all = OpenPhoto(file), some = OpenPhoto(file);
        ASSERT_TRUE(all && some) << c.name;
        std::vector<int> everyRow(1100);
        for (int y = 0; y < 1100; ++y) everyRow[size_t(y)] = y;
        std::vector<std::vector<uint8_t>> stored;
        all->ReadRows(everyRow, [&](int, const uint8_t* pixels) { stored.emplace_back(pixels, pixels + 1500 * 3); });
        ASSERT_EQ(stored.size(), 1100u) << c.name;
        // Rows on both sides of the first band's end: bands of about 1 MiB of four-byte pixels are 160
        // rows of 16-row strips, 128 of 64-row tiles and 170 of 5-row strips.
        const std::vector<int> rows{0, 1, 127, 128, 159, 160, 169, 170, 177, 640, 1099};
        std::vector<int> got;
        some->ReadRows(rows, [&](int row, const uint8_t* pixels) {
            got.push_back(row);
            EXPECT_EQ(std::memcmp(pixels, stored[size_t(row)].data(), 1500 * 3), 0) << c.name << ", row " << row;
        });
        EXPECT_EQ(got, rows) << c.name;
    }
}

// The picture stored turned by each of the eight orientations, with its tag: every one reads as
// the picture upright.
TEST(PhotoReaders, EveryOrientationTurnsThePictureUpright) {
    ScratchDir dir;
    const TPicture picture = MakePicture(67, 45, false);
    WriteNetpbm(picture, dir.File("picture.ppm"));
    const TBitmap upright = Expected(picture);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const std::string what = "orientation " + std::to_string(orientation);
        const bool swaps = orientation >= 5;
        const int width = swaps ? 45 : 67, height = swaps ? 67 : 45;
        const std::string store = Convert() + " '" + dir.File("picture.ppm") + "' " + kStoreFor[orientation] + " ";
        // TIFF carries its own tag.
        Shell(store + "-orient " + kOrientName[orientation] + " -compress None '" + dir.File("o.tif") + "'");
        Shell(store + "PNG24:'" + dir.File("o.png") + "'");
        WriteAll(dir.File("o.png"), PngWithOrientation(ReadAll(dir.File("o.png")), orientation));
        Shell(store + "-define webp:lossless=true '" + dir.File("o.webp") + "'");
        WriteAll(dir.File("o.webp"), WebpWithOrientation(ReadAll(dir.File("o.webp")), orientation, width, height));
        Shell(store + "-quality 95 '" + dir.File("o.jpg") + "'");
        WriteAll(dir.File("o.jpg"), JpegWithOrientation(ReadAll(dir.File("o.jpg")), orientation));
        for (const char* name : {"o.tif", "o.png", "o.webp"})
            EXPECT_EQ(MaxDifference(Converted(dir.File(name), dir), upright), 0) << name << ", " << what;
        // The bundled import filter reads the same tags from the file's own bytes.
        for (const char* name : {"o.tif", "o.png", "o.webp", "o.jpg"}) {
            const std::vector<uint8_t> bytes = ReadAll(dir.File(name));
            EXPECT_EQ(wic::ReadPhotoTags(bytes.data(), bytes.size()).Orientation, orientation) << name << ", " << what;
        }
        // A JPEG's pixels are its decoder's: as ImageMagick turns them.
        EXPECT_EQ(MaxDifference(Converted(dir.File("o.jpg"), dir), ImageMagicksReading(dir.File("o.jpg"), dir)), 0)
            << what;
        const std::unique_ptr<TPhotoSource> source = OpenPhoto(dir.File("o.jpg"));
        EXPECT_EQ(source->Orientation(), orientation);
        EXPECT_EQ(source->UprightWidth(), 67);
        EXPECT_EQ(source->UprightHeight(), 45);
    }
}

// Runs the mosaic both ways and expects the same exit code, messages and file, byte for byte.
void ExpectSampledEqualsWhole(const std::string& in, const ScratchDir& dir, const std::vector<std::string>& shape,
                              const std::string& what) {
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<CliResult> runs;
    for (TReading reading : {TReading::Whole, TReading::Auto}) {
        const std::string out = dir.File(reading == TReading::Whole ? "whole.bmp" : "sampled.bmp");
        WriteAll(out, {'o', 'l', 'd'});
        std::vector<std::string> args = shape;
        args.insert(args.end(), {"-v", in, out});
        runs.push_back(RunTool(args, reading));
        outputs.push_back(ReadAll(out));
    }
    EXPECT_EQ(runs[0].code, 0) << what << ": " << runs[0].err;
    EXPECT_EQ(runs[1].code, runs[0].code) << what;
    EXPECT_EQ(runs[1].out, runs[0].out) << what;
    EXPECT_EQ(runs[1].err, runs[0].err) << what;
    EXPECT_TRUE(outputs[1] == outputs[0]) << what << ": the two mosaics differ";
}

const std::vector<std::vector<std::string>> kShapes = {
    {}, {"--tile-width", "5", "--tiles-per-row", "11"}, {"--tile-width", "37", "--tiles-per-row", "64"}};

TEST(PhotoReaders, TheSampledMosaicEqualsTheWholePicturesForEveryLayout) {
    ScratchDir dir;
    const TPicture plain = MakePicture(67, 45, false), clear = MakePicture(67, 45, true);
    for (const TFixture& f : kFixtures) {
        const std::string file = MakeFixture(f, dir, f.alpha ? clear : plain);
        for (const auto& shape : kShapes) ExpectSampledEqualsWhole(file, dir, shape, f.name);
    }
}

// JPEG rows are skipped, not decoded: every sampling factor, progressive, grey and CMYK, every
// orientation, on a picture large enough that most rows are skipped, and a PNG read row by row.
TEST(PhotoReaders, TheSampledMosaicEqualsTheWholePictureWhereRowsAreSkipped) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(403, 301, false, 11), dir.File("big.ppm"));
    const char* kJpegs[][2] = {
        {"444.jpg", "-sampling-factor 1x1"}, {"422.jpg", "-sampling-factor 2x1"}, {"440.jpg", "-sampling-factor 1x2"},
        {"420.jpg", "-sampling-factor 2x2"}, {"progressive.jpg", "-interlace JPEG"},
        {"grey.jpg", "-colorspace Gray"},    {"cmyk.jpg", "-colorspace CMYK"},
        {"restart.jpg", "-define jpeg:restart-interval=3"}, {"rows.png", "PNG24:"}};
    for (const auto& j : kJpegs) {
        const std::string file = dir.File(j[0]);
        ConvertWith(dir.File("big.ppm"), j[1], file);
        for (const auto& shape : kShapes) ExpectSampledEqualsWhole(file, dir, shape, j[0]);
    }
    const std::vector<uint8_t> jpeg = ReadAll(dir.File("420.jpg"));
    for (int orientation = 2; orientation <= 8; ++orientation) {
        WriteAll(dir.File("turned.jpg"), JpegWithOrientation(jpeg, orientation));
        for (const auto& shape : kShapes)
            ExpectSampledEqualsWhole(dir.File("turned.jpg"), dir, shape, "420.jpg, orientation " + std::to_string(orientation));
    }
}

// A file cut short anywhere, also after the last row the mosaic samples, and a damaged one:
// refused on both roads, naming the file, the output left as it was.
TEST(PhotoReaders, DamagedFilesAreRefusedNamingTheFileAndLeaveTheOutput) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(203, 151, false, 5), dir.File("picture.ppm"));
    const char* kFiles[][2] = {{"d.jpg", "-quality 90"},        {"p.jpg", "-interlace JPEG"},
                               {"d.png", "PNG24:"},             {"i.png", "-interlace PNG PNG24:"},
                               {"d.webp", "-quality 80"},       {"d.gif", "-colors 200"},
                               {"d.tif", "-compress None"}};
    for (const auto& f : kFiles) {
        const std::string made = dir.File(std::string("made-") + f[0]);
        ConvertWith(dir.File("picture.ppm"), f[1], made);
        const std::vector<uint8_t> whole = ReadAll(made);
        const bool tiff = std::string(f[0]).ends_with(".tif"), gif = std::string(f[0]).ends_with(".gif");
        // Cut at a third, two thirds, past nine tenths (after the last row the mosaic samples)
        // and just before the end, but for a TIFF file, whose end holds its directory's values.
        std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
        std::vector<size_t> cuts{whole.size() / 3, whole.size() * 2 / 3, whole.size() * 19 / 20};
        if (!tiff) cuts.push_back(whole.size() - 2);
        for (size_t keep : cuts)
            damaged.push_back({"cut at " + std::to_string(keep) + " of " + std::to_string(whole.size()),
                               {whole.begin(), whole.begin() + long(keep)}});
        // The headers: a TIFF file's offset of its directory; a JPEG's, PNG's or WebP's first
        // segments. A GIF file's bytes after its signature, its screen's size and colours, are
        // valid whatever they hold.
        std::vector<uint8_t> header = whole;
        for (size_t i = tiff ? 4 : 12; i < (tiff ? 8u : 40u); ++i) header[i] ^= 0xA5;
        if (!gif) damaged.push_back({"a damaged header", header});
        const std::string in = dir.File(f[0]);
        for (const auto& [what, bytes] : damaged) {
            WriteAll(in, bytes);
            for (TReading reading : {TReading::Whole, TReading::Auto})
                for (const std::vector<std::string>& args :
                     {std::vector<std::string>{in, dir.File("out.bmp")},
                      std::vector<std::string>{"--convert", in, dir.File("out.bmp")}}) {
                    if (args[0] == "--convert" && reading == TReading::Auto) continue;
                    WriteAll(dir.File("out.bmp"), {'o', 'l', 'd'});
                    const CliResult run = RunTool(args, reading);
                    const std::string label = std::string(f[0]) + ", " + what + ", " + args[0];
                    EXPECT_EQ(run.code, 1) << label;
                    EXPECT_NE(run.err.find(in), std::string::npos) << label << ": " << run.err;
                    EXPECT_EQ(ReadAll(dir.File("out.bmp")), (std::vector<uint8_t>{'o', 'l', 'd'})) << label;
                }
        }
    }
}

TEST(PhotoReaders, APicturePastTheBoundIsRefusedWithItsSizeBeforeItsPixels) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(16, 16, false), dir.File("small.ppm"));
    Shell(Convert() + " '" + dir.File("small.ppm") + "' '" + dir.File("small.jpg") + "'");
    // The frame header's height and width, made 60000 × 60000.
    std::vector<uint8_t> jpeg = ReadAll(dir.File("small.jpg"));
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
            break;
        }
    WriteAll(dir.File("huge.jpg"), jpeg);
    // A PNG header of 40000 × 40000, then the start of its data.
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    AppendBe32(ihdr, 40000), AppendBe32(ihdr, 40000);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    for (const auto& chunk : {PngChunk("IHDR", ihdr), PngChunk("IDAT", {0x78, 0x9C, 0x03, 0x00})})
        png.insert(png.end(), chunk.begin(), chunk.end());
    WriteAll(dir.File("huge.png"), png);
    for (const auto& [name, size] : {std::pair{"huge.jpg", "60000 × 60000"}, std::pair{"huge.png", "40000 × 40000"}}) {
        const CliResult run = RunTool({dir.File(name), dir.File("out.bmp")});
        EXPECT_EQ(run.code, 1) << name;
        EXPECT_NE(run.err.find(size), std::string::npos) << name << ": " << run.err;
        EXPECT_NE(run.err.find("too large"), std::string::npos) << name << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp"))) << name;
    }
}

TEST(PhotoReaders, FormatsAreKnownByTheirFirstBytesNeverByTheirNames) {
    struct TCase {
        const char* what;
        std::vector<uint8_t> bytes;
        TPhotoFormat format;
    };
    const auto ftyp = [](const char* brand, const char* compatible) {
        std::vector<uint8_t> b{0, 0, 0, 24, 'f', 't', 'y', 'p'};
        b.insert(b.end(), brand, brand + 4);
        b.insert(b.end(), {0, 0, 0, 0});
        b.insert(b.end(), compatible, compatible + 4);
        b.insert(b.end(), {'m', 'i', 'f', '1'});
        return b;
    };
    const TCase cases[] = {
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, TPhotoFormat::Jpeg},
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, TPhotoFormat::Png},
        {"WebP", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}, TPhotoFormat::Webp},
        {"a RIFF file that is no WebP", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, TPhotoFormat::Unknown},
        {"GIF 87a", {'G', 'I', 'F', '8', '7', 'a'}, TPhotoFormat::Gif},
        {"GIF 89a", {'G', 'I', 'F', '8', '9', 'a'}, TPhotoFormat::Gif},
        {"TIFF, little-endian", {'I', 'I', 42, 0}, TPhotoFormat::Tiff},
        {"TIFF, big-endian", {'M', 'M', 0, 42}, TPhotoFormat::Tiff},
        {"BigTIFF", {'I', 'I', 43, 0}, TPhotoFormat::Tiff},
        {"a bitmap", {'B', 'M'}, TPhotoFormat::Bitmap},
        {"HEIC", ftyp("heic", "heic"), TPhotoFormat::Heic},
        {"AVIF", ftyp("avif", "avif"), TPhotoFormat::Avif},
        {"HEIF with AVIF compatible", ftyp("mif1", "avif"), TPhotoFormat::Avif},
        {"an MP4 video", ftyp("isom", "mp41"), TPhotoFormat::Unknown},
        {"two bytes of JPEG", {0xFF, 0xD8}, TPhotoFormat::Unknown},
        {"nothing", {}, TPhotoFormat::Unknown},
    };
    for (const TCase& c : cases) EXPECT_EQ(SniffPhotoFormat(c.bytes.data(), c.bytes.size()), c.format) << c.what;

    ScratchDir dir;
    WriteNetpbm(MakePicture(40, 30, false), dir.File("picture.ppm"));
    Shell(Convert() + " '" + dir.File("picture.ppm") + "' PNG24:'" + dir.File("really-a-png.jpg") + "'");
    EXPECT_EQ(MaxDifference(Converted(dir.File("really-a-png.jpg"), dir), Expected(MakePicture(40, 30, false))), 0);
}

TEST(PhotoReaders, AFileOfNoKnownFormatSaysWhatThisBuildReads) {
    ScratchDir dir;
    WriteAll(dir.File("notes.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
    std::vector<uint8_t> heic{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
    heic.resize(64, 0);
    WriteAll(dir.File("photo.heic"), heic);
    const CliResult text = RunTool({dir.File("notes.txt"), dir.File("out.bmp")});
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.err, "\"" + dir.File("notes.txt") +
                            "\" is not a picture this build reads: it reads Windows bitmap, JPEG, PNG, WebP, GIF and "
                            "TIFF files\n");
    const CliResult photo = RunTool({"--convert", dir.File("photo.heic"), dir.File("out.bmp")});
    EXPECT_EQ(photo.code, 1);
    EXPECT_NE(photo.err.find("is a HEIC picture, which this build does not read"), std::string::npos) << photo.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp")));
}

TEST(PhotoReaders, AJpegWrittenReadsBackBaselineAtFullChromaResolution) {
    ScratchDir dir;
    // Smooth, so that the comparison measures the encoder's quality and not the noise.
    TPicture picture = MakePicture(120, 80, false);
    for (size_t i = 2; i < picture.rgba.size(); i += 4) picture.rgba[i] = uint8_t(picture.rgba[i - 2] / 2 + 40);
    WriteNetpbm(picture, dir.File("picture.ppm"));
    Shell(Convert() + " '" + dir.File("picture.ppm") + "' BMP3:'" + dir.File("picture.bmp") + "'");
    const CliResult run = RunTool({"--convert", dir.File("picture.bmp"), dir.File("out.JPEG")});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<uint8_t> jpeg = ReadAll(dir.File("out.JPEG"));
    ASSERT_EQ(SniffPhotoFormat(jpeg.data(), jpeg.size()), TPhotoFormat::Jpeg);
    // The baseline frame header, three components each sampled 1 × 1.
    bool baseline = false;
    for (size_t i = 2; i + 18 < jpeg.size() && !baseline; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            baseline = true;
            EXPECT_EQ(jpeg[i + 9], 3);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(jpeg[i + 11 + 3 * c], 0x11) << "component " << c;
        }
    EXPECT_TRUE(baseline);
    const TBitmap back = Converted(dir.File("out.JPEG"), dir);
    const TBitmap original = Expected(picture);
    ASSERT_EQ(MaxDifference(back, original) >= 0, true);
    double squares = 0;
    for (int y = 0; y < back.Height(); ++y)
        for (int i = 0; i < back.Width() * 3; ++i) {
            const double d = back.ScanLine(y)[i] - original.ScanLine(y)[i];
            squares += d * d;
        }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / (back.Width() * back.Height() * 3) + 1e-9));
    EXPECT_GT(psnr, 40) << "quality 92 at full chroma resolution";
}

// ---- Hostile and damaged files ----

// The console tool run as a process of its own: its exit code, its error output and its peak
// resident memory in KiB.
struct TProcessRun {
    int code;
    std::string err;
    long peakKiB;
};

TProcessRun RunToolProcess(const std::vector<std::string>& args, const ScratchDir& dir) {
    // Started by a small process of its own: a child started straight from here would be credited
    // with this process's own peak, which the system carries over to it when it starts a program.
    std::vector<std::string> all{"python3", "-c",
                                 "import resource, subprocess, sys\n"
                                 "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode\n"
                                 "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                                 "sys.exit(code)\n",
                                 VELMIRA_CLI_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errFile = dir.File("stderr.txt"), peakFile = dir.File("peak.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, peakFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << argv[0];
    if (spawned != 0) return {-1, "", 0};
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    const std::vector<uint8_t> err = ReadAll(errFile), peak = ReadAll(peakFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), std::string(err.begin(), err.end()),
            std::atol(std::string(peak.begin(), peak.end()).c_str())};
}

void AppendLe16(std::vector<uint8_t>& out, unsigned v) { AppendLe(out, v, 2); }

// A PNG file of a header alone, then a little data and its end.
std::vector<uint8_t> PngHeaderFile(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, bool interlaced) {
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ihdr;
    AppendBe32(ihdr, width), AppendBe32(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, colourType, 0, 0, uint8_t(interlaced ? 1 : 0)});
    for (const auto& chunk : {PngChunk("IHDR", ihdr), PngChunk("IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}),
                              PngChunk("IEND", {})})
        png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
}

// A little-endian TIFF file whose one directory declares an RGB picture in one strip, uncompressed
// or with the given compression, of which the file holds stripBytes bytes after the directory.
std::vector<uint8_t> TiffFile(uint32_t width, uint32_t height, uint32_t stripBytes, uint16_t compression = 1) {
    struct TEntry {
        uint16_t tag, type;
        uint32_t value;
    };
    const TEntry entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},      {259, 3, compression},
                              {262, 3, 2},     {273, 4, 0},      {277, 3, 3},      {278, 4, height},
                              {279, 4, uint32_t(std::min<uint64_t>(uint64_t{width} * height * 3, UINT32_MAX))}};
    const uint32_t dataAt = 8 + 2 + 12 * std::size(entries) + 4;
    std::vector<uint8_t> tiff{'I', 'I', 42, 0};
    AppendLe(tiff, 8, 4);
    AppendLe16(tiff, std::size(entries));
    for (const TEntry& e : entries) {
        AppendLe16(tiff, e.tag), AppendLe16(tiff, e.type), AppendLe(tiff, 1, 4);
        AppendLe(tiff, e.tag == 273 ? dataAt : e.value, e.type == 4 ? 4 : 2);
        if (e.type == 3) AppendLe16(tiff, 0);
    }
    AppendLe(tiff, 0, 4);
    for (uint32_t i = 0; i < stripBytes; ++i) tiff.push_back(uint8_t(i * 7));
    return tiff;
}

// A little-endian RGB TIFF file of 8 bits a sample whose strips (blockWidth 0: rows of
// blockRows) or tiles (blockWidth × blockRows) are the streams given, Deflate by default.
std::vector<uint8_t> TiffOfBlocks(uint32_t width, uint32_t height, uint32_t blockWidth, uint32_t blockRows,
                                  const std::vector<std::vector<uint8_t>>& blocks, uint16_t compression = 8) {
    struct TEntry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    std::vector<uint32_t> offsets, counts;
    for (const auto& b : blocks) counts.push_back(uint32_t(b.size()));
    const bool tiled = blockWidth != 0;
    std::vector<TEntry> entries = {{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8, 8, 8}}, {259, 3, {compression}},
                                   {262, 3, {2}},     {277, 3, {3}}};
    if (tiled)
        entries.insert(entries.end(), {{322, 4, {blockWidth}}, {323, 4, {blockRows}}, {324, 4, {}}, {325, 4, counts}});
    else
        entries.insert(entries.end(), {{273, 4, {}}, {278, 4, {blockRows}}, {279, 4, counts}});
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.tag < b.tag; });
    // The directory, then the values that do not fit in their entries, then the blocks.
    const auto bytesOf = [](const TEntry& e, size_t n) { return n * (e.type == 3 ? 2 : 4); };
    uint32_t at = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
    std::vector<uint32_t> valuesAt(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t n = entries[i].tag == 273 || entries[i].tag == 324 ? blocks.size() : entries[i].values.size();
        if (bytesOf(entries[i], n) > 4) valuesAt[i] = at, at += uint32_t(bytesOf(entries[i], n));
    }
    for (const auto& b : blocks) offsets.push_back(at), at += uint32_t(b.size());
    for (TEntry& e : entries)
        if (e.tag == 273 || e.tag == 324) e.values = offsets;
    std::vector<uint8_t> tiff{'I', 'I', 42, 0};
    AppendLe(tiff, 8, 4);
    AppendLe16(tiff, unsigned(entries.size()));
    std::vector<uint8_t> values;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TEntry& e = entries[i];
        AppendLe16(tiff, e.tag), AppendLe16(tiff, e.type), AppendLe(tiff, uint32_t(e.values.size()), 4);
        std::vector<uint8_t>& out = bytesOf(e, e.values.size()) > 4 ? values : tiff;
        for (uint32_t v : e.values) AppendLe(out, v, e.type == 3 ? 2 : 4);
        if (&out == &values) AppendLe(tiff, valuesAt[i], 4);
        else
            for (size_t pad = bytesOf(e, e.values.size()); pad < 4; ++pad) tiff.push_back(0);
    }
    AppendLe(tiff, 0, 4);
    tiff.insert(tiff.end(), values.begin(), values.end());
    for (const auto& b : blocks) tiff.insert(tiff.end(), b.begin(), b.end());
    return tiff;
}

// A zlib stream of bytes: at a level (0: stored, so that a changed byte decodes as it is), ended
// or only flushed.
std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& bytes, int level, bool ended = true) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, level), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, uLong(bytes.size())) + 64);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = uInt(bytes.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, ended ? Z_FINISH : Z_SYNC_FLUSH), ended ? Z_STREAM_END : Z_OK);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// An LZW stream of bytes as TIFF writers make it: a clear code first and once the table is
// nearly full, codes of 9 to 12 bits highest bit first, each width taken a code early, and an end
// code unless asked not to; badAt (counted from 1, the first clear code) replaces that code by one
// not yet in the table.
std::vector<uint8_t> LzwStream(const std::vector<uint8_t>& bytes, bool ended = true, size_t badAt = 0) {
    std::vector<uint8_t> out;
    uint64_t bits = 0;
    int held = 0, next = 258;
    size_t codes = 0;
    const auto put = [&](unsigned code) {
        if (++codes == badAt) code = unsigned(next);  // the reader's next entry is next - 1
        const int width = next <= 511 ? 9 : next <= 1023 ? 10 : next <= 2047 ? 11 : 12;
        bits = bits << width | code, held += width;
        for (; held >= 8; held -= 8) out.push_back(uint8_t(bits >> (held - 8)));
    };
    std::unordered_map<uint32_t, int> table;
    put(256);
    int prefix = -1;
    for (uint8_t b : bytes) {
        if (prefix < 0) {
            prefix = b;
            continue;
        }
        const auto found = table.find(uint32_t(prefix) << 8 | b);
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        put(unsigned(prefix));
        table[uint32_t(prefix) << 8 | b] = next++;
        if (next == 4094) put(256), table.clear(), next = 258;
        prefix = b;
    }
    if (prefix >= 0) put(unsigned(prefix));
    ++next;  // the entry the reader makes of the last code
    if (ended) put(257);
    if (held > 0) out.push_back(uint8_t(bits << (8 - held)));
    return out;
}

// A PackBits stream of bytes: runs of three or more of one byte, the rest as they are.
std::vector<uint8_t> PackBitsStream(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    const auto runAt = [&](size_t i) {
        size_t n = 1;
        while (i + n < bytes.size() && n < 128 && bytes[i + n] == bytes[i]) ++n;
        return n;
    };
    for (size_t i = 0; i < bytes.size();) {
        if (const size_t run = runAt(i); run >= 3) {
            out.insert(out.end(), {uint8_t(257 - run), bytes[i]});
            i += run;
            continue;
        }
        size_t end = i;
        while (end < bytes.size() && end - i < 128 && runAt(end) < 3) ++end;
        out.push_back(uint8_t(end - i - 1));
        out.insert(out.end(), bytes.begin() + long(i), bytes.begin() + long(end));
        i = end;
    }
    return out;
}

// Small files that declare pictures whose bitmap, or whose decoder's whole-picture buffer, passes
// the bound or comes near it: each is refused (or fails on its missing data) at once, touching
// little memory, where the readers once made and zero-filled buffers of gigabytes first.
TEST(PhotoReaders, ASmallFileDeclaringAHugePictureIsRefusedWithinLittleMemory) {
    ScratchDir dir;
    // A lossless WebP file of 16383 × 16383: the VP8L header, then a few bytes.
    std::vector<uint8_t> vp8l{0x2F};
    AppendLe(vp8l, (16383u - 1) | (16383u - 1) << 14, 4);
    vp8l.resize(vp8l.size() + 8, 0);
    std::vector<uint8_t> webp{'R', 'I', 'F', 'F'};
    AppendLe(webp, uint32_t(4 + 8 + vp8l.size()), 4);
    webp.insert(webp.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    AppendLe(webp, uint32_t(vp8l.size()), 4);
    webp.insert(webp.end(), vp8l.begin(), vp8l.end());
    // A GIF frame of 65535 × 5400 on a screen of 10 × 10, with the first bytes of its data.
    std::vector<uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','};
    for (unsigned v : {0u, 0u, 65535u, 5400u}) AppendLe16(gif, v);
    gif.insert(gif.end(), {0, 2, 2, 0x44, 0x01, 0, ';'});
    // A PNG file of 9 × 7 whose text chunk declares 1.7 GB and holds a few bytes.
    std::vector<uint8_t> text = PngHeaderFile(9, 7, 8, 2, false);
    text.resize(33);
    AppendBe32(text, 0x6AF5E625);
    text.insert(text.end(), {'t', 'E', 'X', 't', 'd', 'a', 't', 'e', 0, '2', '0'});
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;  // what the message says
    } cases[] = {
        {"text.png", text, "cannot be read"},
        {"interlaced16.png", PngHeaderFile(18900, 18900, 16, 6, true), "too large to decode"},
        {"wide.png", PngHeaderFile(uint32_t{1} << 29, 1, 8, 2, false), "too large"},
        {"widest.png", PngHeaderFile(0x7FFFFFFF, 1, 8, 2, false), "too large"},
        // libtiff reads one uncompressed strip as strips of a few rows, and the reader decodes a
        // band of them at a time: it fails on the missing data. So do LZW, Deflate and PackBits
        // strips, which the reader decodes a band of rows at a time. Where libtiff decodes the
        // strip, an LZW one of old files (whose first bytes these are) or a JPEG one, its band,
        // the whole picture at four bytes a pixel, is too large, or is not but comes with the
        // strip's decoded rows.
        {"big.tif", TiffFile(18900, 18900, 16), "cannot be read"},
        {"big-lzw.tif", TiffOfBlocks(18900, 18900, 0, 18900, {LzwStream({1, 2, 3, 4, 5, 6, 7, 8}, false)}, 5), "cannot be read"},
        {"big-deflate.tif", TiffOfBlocks(18900, 18900, 0, 18900, {ZlibStream({1, 2, 3, 4, 5, 6, 7, 8}, 6)}, 8), "cannot be read"},
        {"big-packbits.tif", TiffOfBlocks(18900, 18900, 0, 18900, {{7, 1, 2, 3, 4, 5, 6, 7, 8}}, 32773), "cannot be read"},
        {"big-old-lzw.tif", TiffFile(18900, 18900, 16, 5), "too large to decode"},
        {"big-jpeg.tif", TiffFile(14000, 14000, 16, 7), "too large to decode"},
        {"lossless.webp", webp, "cannot be read"},
        {"frame.gif", gif, "cannot be read"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.File(c.name);
        WriteAll(file, c.bytes);
        for (const std::vector<std::string>& args : {std::vector<std::string>{file, dir.File("out.bmp")},
                                                      std::vector<std::string>{"--convert", file, dir.File("out.bmp")}}) {
            const TProcessRun run = RunToolProcess(args, dir);
            EXPECT_EQ(run.code, 1) << c.name << " " << args[0] << ": " << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
            EXPECT_NE(run.err.find(file), std::string::npos) << c.name << ": " << run.err;
            EXPECT_LT(run.peakKiB, 256 * 1024) << c.name << " " << args[0] << ": peak resident memory";
            EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp"))) << c.name;
        }
    }
}

// The JPEG file cjpeg makes of source with options; false when cjpeg refuses them.
bool Cjpeg(const std::string& source, const std::string& options, const std::string& file) {
    return std::system(("cjpeg " + options + " -outfile '" + file + "' '" + source + "' 2>/dev/null").c_str()) == 0;
}

// A mosaic of few, very wide tiles samples many pixels of few rows: the photo road holds what it
// samples as its two stretches, as the bitmap file's road does, not a record per sampled pixel
// (which once made its peak five times the other's). The same picture as a JPEG and as the
// bitmap file of its decoded pixels gives the same mosaic.
TEST(PhotoReaders, ATallMosaicOfAPhotoTakesAboutTheMemoryOfTheBitmapFilesRoad) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(1000, 1500, false, 21), dir.File("tall.ppm"));
    ASSERT_TRUE(Cjpeg(dir.File("tall.ppm"), "-quality 90", dir.File("tall.jpg")));
    ASSERT_EQ(RunToolProcess({"--convert", dir.File("tall.jpg"), dir.File("tall.bmp")}, dir).code, 0);
    const std::vector<std::string> shape{"--tile-width", "4096", "--tiles-per-row", "1"};
    long peaks[2] = {};
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> args = shape;
        args.insert(args.end(), {dir.File(i == 0 ? "tall.jpg" : "tall.bmp"), dir.File(i == 0 ? "a.bmp" : "b.bmp")});
        const TProcessRun run = RunToolProcess(args, dir);
        ASSERT_EQ(run.code, 0) << run.err;
        peaks[i] = run.peakKiB;
    }
    EXPECT_EQ(ReadAll(dir.File("a.bmp")), ReadAll(dir.File("b.bmp")));
    EXPECT_LT(peaks[0], 2 * peaks[1]) << "the photo's peak " << peaks[0] << " KiB against the bitmap file's " << peaks[1]
                                      << " KiB";
}

// Skipped rows are exact for every sampling of the first component (the other two at 1 × 1),
// baseline and progressive: the library's skip hands out wrong rows when it starts inside a row
// group of an upsampling that needs no neighbouring rows (4 × 2 and 1 × 4, say).
TEST(PhotoReaders, TheSampledMosaicEqualsTheWholePictureForEverySampling) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(403, 301, false, 13), dir.File("big.ppm"));
    int made = 0;
    for (int h = 1; h <= 4; ++h)
        for (int v = 1; v <= 4; ++v)
            for (const char* mode : {"", "-progressive"}) {
                const std::string sampling = std::to_string(h) + "x" + std::to_string(v);
                const std::string file = dir.File("s" + sampling + (*mode ? "p" : "") + ".jpg");
                if (!Cjpeg(dir.File("big.ppm"), std::string(mode) + " -quality 90 -sample " + sampling + ",1x1,1x1", file))
                    continue;
                ++made;
                for (const auto& shape : kShapes) ExpectSampledEqualsWhole(file, dir, shape, sampling + " " + mode);
            }
    // Every pair whose unit holds at most ten blocks: h × v of at most 8.
    EXPECT_EQ(made, 24);
}

// The bytes of a JPEG file's last scan: its tables, its header and its data, up to the end marker.
std::vector<uint8_t> LastScan(const std::vector<uint8_t>& jpeg) {
    size_t sos = 0, tables = 0;
    for (size_t i = 2; i + 3 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF) continue;
        if (jpeg[i + 1] == 0xC4) tables = i;
        if (jpeg[i + 1] == 0xDA) sos = i;
    }
    const size_t from = tables > 0 && tables < sos && tables + 2 + (jpeg[tables + 2] << 8 | jpeg[tables + 3]) == sos ? tables : sos;
    return {jpeg.begin() + long(from), jpeg.end() - 2};
}

// The file with bytes put in before its end marker.
std::vector<uint8_t> BeforeTheEnd(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& bytes, int times = 1) {
    std::vector<uint8_t> more;
    for (int i = 0; i < times; ++i) more.insert(more.end(), bytes.begin(), bytes.end());
    jpeg.insert(jpeg.end() - 2, more.begin(), more.end());
    return jpeg;
}

// A progressive file whose last scan (every coefficient but DC of the first component, at full
// precision) is repeated: the same picture each time, at a cost of a pass over every block each.
TEST(PhotoReaders, AJpegOfThousandsOfScansIsRefused) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(96, 64, false, 3), dir.File("picture.ppm"));
    {
        std::ofstream script(dir.File("scans.txt"));
        script << "0,1,2: 0-0, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n0: 1-63, 0, 0;\n";
    }
    ASSERT_TRUE(Cjpeg(dir.File("picture.ppm"), "-scans '" + dir.File("scans.txt") + "'", dir.File("original.jpg")));
    const std::vector<uint8_t> original = ReadAll(dir.File("original.jpg"));
    const std::vector<uint8_t> scan = LastScan(original);
    WriteAll(dir.File("some.jpg"), BeforeTheEnd(original, scan, 40));
    WriteAll(dir.File("flood.jpg"), BeforeTheEnd(original, scan, 1200));
    const std::vector<uint8_t> mosaic = (RunTool({dir.File("original.jpg"), dir.File("original.bmp")}),
                                         ReadAll(dir.File("original.bmp")));
    ASSERT_FALSE(mosaic.empty());
    for (TReading reading : {TReading::Whole, TReading::Auto}) {
        const CliResult some = RunTool({dir.File("some.jpg"), dir.File("some.bmp")}, reading);
        EXPECT_EQ(some.code, 0) << some.err;
        EXPECT_EQ(ReadAll(dir.File("some.bmp")), mosaic) << "44 scans make the same picture";
        const CliResult flood = RunTool({dir.File("flood.jpg"), dir.File("flood.bmp")}, reading);
        EXPECT_EQ(flood.code, 1);
        EXPECT_NE(flood.err.find("more than 1000 scans"), std::string::npos) << flood.err;
        EXPECT_NE(flood.err.find(dir.File("flood.jpg")), std::string::npos) << flood.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("flood.bmp")));
    }
}

// PNG chunks of a picture whose compressed stream is split so that its checksum comes in an IDAT
// chunk of its own, after every row's data; damaged when asked (a byte of the pixels changed).
std::vector<uint8_t> PngWithChecksumApart(bool damaged, bool extraData = false) {
    const int width = 40, height = 30;
    std::vector<uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        for (int i = 0; i < width * 3; ++i) raw.push_back(uint8_t(i * 3 + y * 5));
    }
    std::vector<uint8_t> z(compressBound(uLong(raw.size())));
    uLongf size = uLongf(z.size());
    compress2(z.data(), &size, raw.data(), uLong(raw.size()), 0);  // stored: a changed byte decodes as it is
    z.resize(size);
    if (damaged) z[z.size() / 2] ^= 0x55;
    if (extraData) z.insert(z.end(), {0, 0, 0, 0});
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ihdr;
    AppendBe32(ihdr, width), AppendBe32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    const size_t apart = z.size() - (extraData ? 8 : 4);
    for (const auto& chunk : {PngChunk("IHDR", ihdr), PngChunk("IDAT", {z.begin(), z.begin() + long(apart)}),
                              PngChunk("IDAT", {z.begin() + long(apart), z.end()}), PngChunk("IEND", {})})
        png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
}

// Data a decoder made up where the file's was damaged fails the read with the library's reason;
// data it merely passed over leaves the picture as the file gives it.
TEST(PhotoReaders, DataTheDecoderMadeUpFailsTheReadAndIgnoredDataDoesNot) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(320, 240, false, 21), dir.File("picture.ppm"));
    ASSERT_TRUE(Cjpeg(dir.File("picture.ppm"), "-quality 90", dir.File("baseline.jpg")));
    ASSERT_TRUE(Cjpeg(dir.File("picture.ppm"), "-quality 90 -progressive", dir.File("progressive.jpg")));
    Shell(Convert() + " '" + dir.File("picture.ppm") + "' -compress JPEG -quality 90 '" + dir.File("jpeg.tif") + "'");
    const std::vector<uint8_t> baseline = ReadAll(dir.File("baseline.jpg")), progressive = ReadAll(dir.File("progressive.jpg"));
    // Sixteen stuffed 0xFF bytes, all ones: no code of any table, wherever they fall in the data.
    const auto onesAt = [](std::vector<uint8_t> bytes, size_t at) {
        for (size_t i = 0; i < 16; i += 2) bytes[at + i] = 0xFF, bytes[at + i + 1] = 0x00;
        return bytes;
    };
    // A restart marker in a TIFF's JPEG strip, which has no restart interval.
    std::vector<uint8_t> tiff = ReadAll(dir.File("jpeg.tif"));
    size_t sos = 0;
    for (size_t i = 0; i + 1 < tiff.size() && !sos; ++i)
        if (tiff[i] == 0xFF && tiff[i + 1] == 0xDA) sos = i;
    ASSERT_GT(sos, 0u);
    tiff[sos + 2000] = 0xFF, tiff[sos + 2001] = 0xD5;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;  // empty: read as the original
        const char* original;
    } cases[] = {
        {"huffman30.jpg", onesAt(baseline, baseline.size() * 3 / 10), "bad Huffman code", ""},
        {"huffman50.jpg", onesAt(baseline, baseline.size() / 2), "bad Huffman code", ""},
        {"huffman90.jpg", onesAt(baseline, baseline.size() * 9 / 10), "bad Huffman code", ""},
        {"progression.jpg", BeforeTheEnd(progressive, LastScan(progressive)), "Inconsistent progression sequence", ""},
        {"checksum.png", PngWithChecksumApart(true), "incorrect data check", ""},
        {"marker.tif", tiff, "premature end of data segment", ""},
        {"extra.jpg", BeforeTheEnd(baseline, {0x12, 0x34, 0x56}), "", "baseline.jpg"},
        {"extra.png", PngWithChecksumApart(false, true), "", "sound.png"},
    };
    WriteAll(dir.File("sound.png"), PngWithChecksumApart(false));
    for (const auto& c : cases) {
        const std::string file = dir.File(c.name);
        WriteAll(file, c.bytes);
        for (TReading reading : {TReading::Whole, TReading::Auto}) {
            const std::string label = std::string(c.name) + (reading == TReading::Auto ? ", sampled" : ", whole");
            const CliResult run = RunTool({file, dir.File("out.bmp")}, reading);
            if (*c.reason) {
                EXPECT_EQ(run.code, 1) << label;
                EXPECT_NE(run.err.find(c.reason), std::string::npos) << label << ": " << run.err;
                EXPECT_NE(run.err.find(file), std::string::npos) << label << ": " << run.err;
                EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp"))) << label;
                continue;
            }
            EXPECT_EQ(run.code, 0) << label << ": " << run.err;
            ASSERT_EQ(RunTool({dir.File(c.original), dir.File("original.bmp")}, reading).code, 0) << label;
            EXPECT_EQ(ReadAll(dir.File("out.bmp")), ReadAll(dir.File("original.bmp"))) << label;
            std::filesystem::remove(dir.File("out.bmp"));
        }
    }
}

// A Deflate strip or tile is read to the end of its zlib stream, whose checksum must hold: libtiff
// stops once a strip's rows are out, so damage it never reached, or a stream that never ends,
// gave rows as they came. The streams here hold more than their strip's rows (as a last strip of
// a full strip's rows does), and one of them is damaged past those rows, or its checksum, or has
// no end: each is refused, naming the strip or tile; the sound one reads as the file's picture.
TEST(PhotoReaders, ADeflateStripOrTileWhoseStreamFailsOrDoesNotEndIsRefused) {
    ScratchDir dir;
    const uint32_t width = 32, height = 40, stripRows = 16, tileSide = 16;
    std::vector<uint8_t> pixels;  // red, green, blue
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) pixels.insert(pixels.end(), {uint8_t(x * 8), uint8_t(y * 6), uint8_t(x * y)});
    // Each strip's or tile's rows; the damaged one's followed by as many bytes again, which libtiff
    // never asks for.
    const auto strip = [&](uint32_t index) {
        const size_t rowBytes = width * 3, begin = index * stripRows * rowBytes;
        return std::vector<uint8_t>(pixels.begin() + long(begin),
                                    pixels.begin() + long(std::min(pixels.size(), begin + stripRows * rowBytes)));
    };
    const auto tile = [&](uint32_t index) {
        const uint32_t across = (width + tileSide - 1) / tileSide, x0 = index % across * tileSide, y0 = index / across * tileSide;
        std::vector<uint8_t> raw;
        for (uint32_t y = y0; y < y0 + tileSide; ++y)
            for (uint32_t x = x0; x < x0 + tileSide; ++x)
                for (int c = 0; c < 3; ++c) raw.push_back(x < width && y < height ? pixels[(size_t(y) * width + x) * 3 + c] : 0);
        return raw;
    };
    const auto longer = [](std::vector<uint8_t> raw) {
        const size_t n = raw.size();
        for (size_t i = 0; i < n; ++i) raw.push_back(uint8_t(i * 31 + 7));
        return raw;
    };
    const uint32_t strips = (height + stripRows - 1) / stripRows, tiles = 2 * 3;
    // The file of strips (or tiles) with block 1 made by damage from its longer stream.
    const auto stripsWith = [&](const std::function<std::vector<uint8_t>(std::vector<uint8_t>)>& damage,
                                 uint16_t compression = 8) {
        std::vector<std::vector<uint8_t>> blocks;
        for (uint32_t i = 0; i < strips; ++i) blocks.push_back(i == 1 ? damage(longer(strip(i))) : ZlibStream(strip(i), 6));
        return TiffOfBlocks(width, height, 0, stripRows, blocks, compression);
    };
    const auto tilesWith = [&](const std::function<std::vector<uint8_t>(std::vector<uint8_t>)>& damage) {
        std::vector<std::vector<uint8_t>> blocks;
        for (uint32_t i = 0; i < tiles; ++i) blocks.push_back(i == 1 ? damage(longer(tile(i))) : ZlibStream(tile(i), 6));
        return TiffOfBlocks(width, height, tileSide, tileSide, blocks);
    };
    const auto checksum = [](std::vector<uint8_t> raw) {
        std::vector<uint8_t> z = ZlibStream(raw, 6);
        z.back() ^= 0x01;
        return z;
    };
    const auto storedByte = [](std::vector<uint8_t> raw) {  // a byte of the second half's data
        std::vector<uint8_t> z = ZlibStream(raw, 0);
        z[z.size() * 3 / 4] ^= 0x55;
        return z;
    };
    const auto noEnd = [](std::vector<uint8_t> raw) { return ZlibStream(raw, 6, false); };
    const auto cut = [](std::vector<uint8_t> raw) {  // its second half gone
        std::vector<uint8_t> z = ZlibStream(raw, 0);
        z.resize(z.size() * 3 / 4);
        return z;
    };
    const auto sound = [](std::vector<uint8_t> raw) { return ZlibStream(raw, 6); };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;  // empty: reads as the picture
    } cases[] = {
        {"checksum.tif", stripsWith(checksum), "the Deflate data of strip 1 is damaged: incorrect data check"},
        {"checksum-32946.tif", stripsWith(checksum, 32946), "the Deflate data of strip 1 is damaged: incorrect data check"},
        {"stored.tif", stripsWith(storedByte), "the Deflate data of strip 1 is damaged: incorrect data check"},
        {"noend.tif", stripsWith(noEnd), "the Deflate data of strip 1 ends before its stream does"},
        {"cut.tif", stripsWith(cut), "the Deflate data of strip 1 ends before its stream does"},
        {"tile.tif", tilesWith(checksum), "the Deflate data of tile 1 is damaged: incorrect data check"},
        {"sound.tif", stripsWith(sound), ""},
        {"sound-tiles.tif", tilesWith(sound), ""},
    };
    // The picture itself, uncompressed in one strip.
    WriteAll(dir.File("plain.tif"), TiffOfBlocks(width, height, 0, height, {pixels}, 1));
    for (const auto& c : cases) {
        const std::string file = dir.File(c.name);
        WriteAll(file, c.bytes);
        for (TReading reading : {TReading::Whole, TReading::Auto}) {
            const std::string label = std::string(c.name) + (reading == TReading::Auto ? ", sampled" : ", whole");
            const CliResult run = RunTool({file, dir.File("out.bmp")}, reading);
            if (*c.reason) {
                EXPECT_EQ(run.code, 1) << label;
                EXPECT_NE(run.err.find(c.reason), std::string::npos) << label << ": " << run.err;
                EXPECT_NE(run.err.find(file), std::string::npos) << label << ": " << run.err;
                EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp"))) << label;
                continue;
            }
            EXPECT_EQ(run.code, 0) << label << ": " << run.err;
            ASSERT_EQ(RunTool({dir.File("plain.tif"), dir.File("plain.bmp")}, reading).code, 0) << label;
            EXPECT_EQ(ReadAll(dir.File("out.bmp")), ReadAll(dir.File("plain.bmp"))) << label;
            std::filesystem::remove(dir.File("out.bmp"));
        }
    }
}

// ---- Strips larger than a band ----

// A 1023 × 700 picture: in one strip its pixels are 2.7 MiB, in two strips of 350 rows 1.4 MiB
// each, more than a band of 1 MiB, whose 256 rows end inside a strip.
constexpr int kWideWidth = 1023, kWideHeight = 700;

// A strip larger than a band is read a piece of its bytes at a time and decoded row after row:
// every coding and layout read so gives the picture that libtiff's reading of the same picture in
// strips of 16 rows gives, byte for byte, whole and in every mosaic (sampled as whole), and an RGB
// one gives the picture's own pixels.
TEST(PhotoReaders, ATiffInStripsLargerThanABandReadsAsTheSamePictureInSmallStrips) {
    ScratchDir dir;
    const TPicture plain = MakePicture(kWideWidth, kWideHeight, false, 17), clear = MakePicture(kWideWidth, kWideHeight, true, 17);
    WriteNetpbm(plain, dir.File("picture.ppm"));
    WriteNetpbm(clear, dir.File("picture.pam"));
    const struct {
        const char* name;
        bool alpha;
        const char* options;
        int rows;  // rows a strip (an uncompressed strip of the whole picture libtiff splits itself)
        bool own;  // the pixels are the picture's own
    } cases[] = {
        {"lzw.tif", false, "-compress LZW", kWideHeight, true},
        {"lzw-flat.tif", false, "-compress LZW -define tiff:predictor=1", kWideHeight, true},
        {"deflate.tif", false, "-compress Zip", kWideHeight, true},
        {"deflate-flat.tif", false, "-compress Zip -define tiff:predictor=1", kWideHeight, true},
        {"packbits.tif", false, "-compress RLE", kWideHeight, true},
        {"plain.tif", false, "-compress None", kWideHeight / 2, true},
        {"lsb-first.tif", false, "-compress LZW -define tiff:fill-order=lsb", kWideHeight, true},
        {"rgb16.tif", false, "-compress LZW -depth 16", kWideHeight, true},
        {"rgb16-msb.tif", false, "-compress Zip -depth 16 -define tiff:endian=msb", kWideHeight, true},
        {"packbits16-msb.tif", false, "-compress RLE -depth 16 -define tiff:endian=msb", kWideHeight, true},
        {"plain16-msb.tif", false, "-compress None -depth 16 -define tiff:endian=msb", kWideHeight / 2, true},
        {"rgba.tif", true, "-compress LZW -alpha on", kWideHeight, true},
        {"unassociated.tif", true, "-compress Zip -alpha on -define tiff:alpha=unassociated", kWideHeight, false},
        {"greyalpha.tif", true, "-compress LZW -colorspace Gray", kWideHeight, false},
        {"grey16-msb.tif", false, "-compress Zip -colorspace Gray -depth 16 -define tiff:endian=msb", kWideHeight, false},
        {"bilevel.tif", false, "-compress LZW -colorspace Gray -threshold 50% -depth 1", kWideHeight, false},
        {"palette4.tif", false, "-compress LZW -colors 16 -type Palette -depth 4", kWideHeight, false},
        {"palette.tif", false, "-compress RLE -colors 200 -type Palette", kWideHeight, false},
        {"cmyk.tif", false, "-compress LZW -colorspace CMYK", kWideHeight, false},
        {"turned.tif", false, "-compress Zip -orient LeftBottom", kWideHeight, false},
    };
    for (const auto& c : cases) {
        const std::string source = dir.File(c.alpha ? "picture.pam" : "picture.ppm");
        const std::string large = dir.File(c.name), small = dir.File(std::string("small-") + c.name);
        ConvertWith(source, std::string(c.options) + " -define tiff:rows-per-strip=" + std::to_string(c.rows), large);
        ConvertWith(source, std::string(c.options) + " -define tiff:rows-per-strip=16", small);
        const TBitmap read = Converted(large, dir);
        EXPECT_EQ(MaxDifference(read, Converted(small, dir)), 0) << c.name << ": not the picture of small strips";
        if (c.own) EXPECT_EQ(MaxDifference(read, Expected(c.alpha ? clear : plain)), 0) << c.name << ": not the picture's own pixels";
        for (const auto& shape : kShapes) {
            ExpectSampledEqualsWhole(large, dir, shape, c.name);
            std::vector<std::string> args = shape;
            args.insert(args.end(), {large, dir.File("large.bmp")});
            ASSERT_EQ(RunTool(args).code, 0) << c.name;
            args.back() = dir.File("small.bmp"), args[args.size() - 2] = small;
            ASSERT_EQ(RunTool(args).code, 0) << c.name;
            EXPECT_TRUE(ReadAll(dir.File("large.bmp")) == ReadAll(dir.File("small.bmp"))) << c.name << ": the mosaics differ";
        }
    }
}

// A picture in one strip takes about the memory of the same picture in strips of 16 rows, where
// libtiff held the strip's bytes from the file, its decoded rows and their raster, whole: for each
// coding the mosaic's peak, and the same mosaic.
TEST(PhotoReaders, ATiffInOneStripTakesAboutTheMemoryOfTheSamePictureInSmallStrips) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(3000, 2000, false, 23), dir.File("picture.ppm"));
    for (const char* coding : {"None", "LZW", "Zip", "RLE"}) {
        long peaks[2] = {};
        for (int i = 0; i < 2; ++i) {
            const std::string file = dir.File(std::string(coding) + (i == 0 ? "-one.tif" : "-small.tif"));
            ConvertWith(dir.File("picture.ppm"),
                        std::string("-compress ") + coding + " -define tiff:rows-per-strip=" + (i == 0 ? "2000" : "16"), file);
            const TProcessRun run = RunToolProcess({file, dir.File(i == 0 ? "one.bmp" : "small.bmp")}, dir);
            ASSERT_EQ(run.code, 0) << coding << ": " << run.err;
            peaks[i] = run.peakKiB;
        }
        std::printf("%s: one strip %ld KiB, strips of 16 rows %ld KiB\n", coding, peaks[0], peaks[1]);
        EXPECT_EQ(ReadAll(dir.File("one.bmp")), ReadAll(dir.File("small.bmp"))) << coding;
        EXPECT_LE(peaks[0], peaks[1] * 3 / 2) << coding << ": one strip's peak " << peaks[0] << " KiB against "
                                              << peaks[1] << " KiB in strips of 16 rows";
    }
}

// A strip larger than a band in each coding read here: sound ones (an LZW stream without an end
// code after the rows, a Deflate stream that goes on past them and ends) read as the picture;
// damaged ones, an LZW or PackBits stream cut short or ending before the rows, a code not yet in
// the table, a Deflate stream whose checksum fails (also past the rows), that never ends or ends
// early, and a file cut inside the strip, are refused on both roads, naming the file. The same
// LZW stream in a strip no larger than a band, which libtiff reads, shows the streams are sound.
TEST(PhotoReaders, ADamagedStripLargerThanABandIsRefusedNamingTheFile) {
    ScratchDir dir;
    const uint32_t width = 1024, height = 300;  // 1.2 MiB of pixels in one strip
    std::vector<uint8_t> pixels;  // red, green, blue; flat at the ends of the rows, so that runs cross them
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const bool edge = (x + 40) % width < 80;
            const uint8_t flat = uint8_t((y + (x < 40 ? 1 : 0)) / 2 * 7);
            pixels.insert(pixels.end(), edge ? std::initializer_list<uint8_t>{flat, flat, flat}
                                             : std::initializer_list<uint8_t>{uint8_t(x * 8), uint8_t(y * 6), uint8_t(x * y)});
        }
    const std::vector<uint8_t> half(pixels.begin(), pixels.begin() + long(pixels.size() / 2));
    const auto oneStrip = [&](const std::vector<uint8_t>& block, uint16_t compression) {
        return TiffOfBlocks(width, height, 0, height, {block}, compression);
    };
    const auto cutTo = [](std::vector<uint8_t> bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const std::vector<uint8_t> lzw = LzwStream(pixels), packBits = PackBitsStream(pixels);
    std::vector<uint8_t> checksum = ZlibStream(pixels, 6), pastRows = pixels;
    checksum.back() ^= 0x01;
    pastRows.insert(pastRows.end(), pixels.begin(), pixels.end());
    std::vector<uint8_t> pastRowsDamaged = ZlibStream(pastRows, 0);
    pastRowsDamaged[pastRowsDamaged.size() * 3 / 4] ^= 0x55;
    const std::vector<uint8_t> sound = oneStrip(lzw, 5);
    // The first 256 rows of a 256-pixel-wide picture: within a band.
    std::vector<uint8_t> narrow;
    for (uint32_t y = 0; y < 256; ++y)
        narrow.insert(narrow.end(), pixels.begin() + long(y * width * 3), pixels.begin() + long(y * width * 3 + 256 * 3));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;  // empty: reads as the picture
    } cases[] = {
        {"lzw.tif", sound, ""},
        {"lzw-no-end-code.tif", oneStrip(LzwStream(pixels, false), 5), ""},
        {"lzw-narrow.tif", TiffOfBlocks(256, 256, 0, 256, {LzwStream(narrow)}, 5), ""},
        {"packbits.tif", oneStrip(packBits, 32773), ""},
        {"deflate-past-rows.tif", oneStrip(ZlibStream(pastRows, 6), 8), ""},
        {"lzw-cut.tif", oneStrip(cutTo(lzw, lzw.size() / 2), 5), "the LZW data of strip 0 ends before its rows do"},
        {"lzw-early-end.tif", oneStrip(LzwStream(half), 5), "the LZW data of strip 0 ends before its rows do"},
        {"lzw-bad-code.tif", oneStrip(LzwStream(pixels, true, 5000), 5), "the LZW data of strip 0 is damaged: a code not yet in its table"},
        {"packbits-cut.tif", oneStrip(cutTo(packBits, packBits.size() / 2), 32773), "the PackBits data of strip 0 ends before its rows do"},
        {"deflate-checksum.tif", oneStrip(checksum, 8), "the Deflate data of strip 0 is damaged: incorrect data check"},
        {"deflate-past-rows-damaged.tif", oneStrip(pastRowsDamaged, 8), "the Deflate data of strip 0 is damaged: incorrect data check"},
        {"deflate-no-end.tif", oneStrip(ZlibStream(pixels, 6, false), 8), "the Deflate data of strip 0 ends before its stream does"},
        {"deflate-early-end.tif", oneStrip(ZlibStream(half, 6), 8), "the Deflate data of strip 0 ends before its rows do"},
        {"file-cut.tif", cutTo(sound, sound.size() * 2 / 3), "the file ends before its picture data does"},
    };
    WriteAll(dir.File("plain.tif"), TiffOfBlocks(width, height, 0, height, {pixels}, 1));
    WriteAll(dir.File("narrow.tif"), TiffOfBlocks(256, 256, 0, 256, {narrow}, 1));
    for (const auto& c : cases) {
        const std::string file = dir.File(c.name);
        WriteAll(file, c.bytes);
        for (TReading reading : {TReading::Whole, TReading::Auto}) {
            const std::string label = std::string(c.name) + (reading == TReading::Auto ? ", sampled" : ", whole");
            const CliResult run = RunTool({file, dir.File("out.bmp")}, reading);
            if (*c.reason) {
                EXPECT_EQ(run.code, 1) << label;
                EXPECT_NE(run.err.find(c.reason), std::string::npos) << label << ": " << run.err;
                EXPECT_NE(run.err.find(file), std::string::npos) << label << ": " << run.err;
                EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp"))) << label;
                continue;
            }
            EXPECT_EQ(run.code, 0) << label << ": " << run.err;
            const std::string original = dir.File(std::string(c.name) == "lzw-narrow.tif" ? "narrow.tif" : "plain.tif");
            ASSERT_EQ(RunTool({original, dir.File("plain.bmp")}, reading).code, 0) << label;
            EXPECT_EQ(ReadAll(dir.File("out.bmp")), ReadAll(dir.File("plain.bmp"))) << label;
            std::filesystem::remove(dir.File("out.bmp"));
        }
    }
}

// A stream over bytes that fails every read past a point, as a failing disk does.
class TFailingStream : public TStream {
public:
    TFailingStream(std::vector<uint8_t> bytes, size_t failAt) : FBytes(std::move(bytes)), FFailAt(failAt) {}
    int64_t Read(void* buffer, int64_t count) override {
        if (FPosition + size_t(count) > FFailAt) throw EReadError("Cannot read file \"disk.jpg\". Input/output error");
        const int64_t n = std::min<int64_t>(count, int64_t(FBytes.size() - std::min(FPosition, FBytes.size())));
        std::memcpy(buffer, FBytes.data() + FPosition, size_t(n));
        FPosition += size_t(n);
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                             : origin == TSeekOrigin::soCurrent ? int64_t(FPosition)
                                                                : int64_t(FBytes.size());
        FPosition = size_t(base + offset);
        return int64_t(FPosition);
    }

private:
    std::vector<uint8_t> FBytes;
    size_t FFailAt, FPosition = 0;
};

// A read that fails inside the decoder raises the system's reason, and leaves no exception behind
// as the thread's current one (a jump out of a handler would).
TEST(PhotoReaders, AReadErrorInsideTheDecoderRaisesTheSystemsReasonAndLeavesNoExceptionBehind) {
    ScratchDir dir;
    WriteNetpbm(MakePicture(600, 400, false, 2), dir.File("picture.ppm"));
    ConvertWith(dir.File("picture.ppm"), "-quality 90", dir.File("photo.jpg"));
    ConvertWith(dir.File("picture.ppm"), "PNG24:", dir.File("photo.png"));
    for (const char* name : {"photo.jpg", "photo.png"}) {
        const std::vector<uint8_t> bytes = ReadAll(dir.File(name));
        // Past the first read of the file, whose header the opening takes.
        const size_t failAt = name[6] == 'j' ? size_t{64} << 10 : bytes.size() / 2;
        ASSERT_GT(bytes.size(), failAt + 1000) << name;
        std::string message;
        try {
            std::unique_ptr<TPhotoSource> source = OpenPhotoStream(std::make_unique<TFailingStream>(bytes, failAt), name);
            ReadWholePhoto(*source);
        } catch (const EReadError& e) {
            message = e.Message();
        }
        EXPECT_EQ(message, "Cannot read file \"disk.jpg\". Input/output error") << name;
        EXPECT_FALSE(std::current_exception()) << name << ": an exception is still the thread's current one";
    }
}

// libtiff's, libwebp's and the readers' own reasons name the file once and say what is wrong.
TEST(PhotoReaders, MessagesNameTheFileOnceAndSayWhatIsWrong) {
    ScratchDir dir;
    // A WebP file whose picture chunk, and the file with it, says it is shorter than its picture.
    WriteNetpbm(MakePicture(120, 90, false, 4), dir.File("picture.ppm"));
    ConvertWith(dir.File("picture.ppm"), "-quality 80", dir.File("made.webp"));
    std::vector<uint8_t> webp = ReadAll(dir.File("made.webp"));
    ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8 ");
    const uint32_t chunk = webp[16] | webp[17] << 8 | webp[18] << 16 | uint32_t(webp[19]) << 24;
    webp.resize(20 + chunk / 2);
    for (int i = 0; i < 4; ++i) webp[16 + i] = uint8_t((chunk / 2) >> (8 * i)), webp[4 + i] = uint8_t((webp.size() - 8) >> (8 * i));
    const std::vector<uint8_t> tiff = TiffFile(64, 40, 64 * 40 * 3);
    std::vector<uint8_t> noDirectory = tiff;
    noDirectory[4] = 0xF0;  // the directory's offset past the end
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;
        const char* never;
    } cases[] = {
        {"short.webp", webp, "the picture data is damaged", "cut short"},
        {"cut.tif", {tiff.begin(), tiff.begin() + long(tiff.size() / 2)}, "the file ends before its picture data does",
         "4294967295"},
        {"nodirectory.tif", noDirectory, "cannot be read", "::"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.File(c.name);
        WriteAll(file, c.bytes);
        const CliResult run = RunTool({file, dir.File("out.bmp")});
        EXPECT_EQ(run.code, 1) << c.name;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find(c.never), std::string::npos) << c.name << ": " << run.err;
        const size_t first = run.err.find(file);
        EXPECT_NE(first, std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find(file, first + 1), std::string::npos) << c.name << ": named twice: " << run.err;
    }
    WriteAll(dir.File("sound.tif"), tiff);
    EXPECT_EQ(RunTool({dir.File("sound.tif"), dir.File("out.bmp")}).code, 0) << "the TIFF file before it was cut";
}

// A stop asked for is seen inside every decoder, which gives up with EAbort: before its first row
// where the flag is up from the start, and within a row or a scan of it going up on the way.
TEST(PhotoReaders, AStopReachesEveryDecoder) {
    ScratchDir dir;
    const TPicture picture = MakePicture(200, 150, false, 8);
    const struct {
        const char* name;
        const char* options;
    } files[] = {{"p.jpg", "-quality 90"}, {"p2.jpg", "-interlace JPEG"}, {"p.png", "PNG24:"}, {"i.png", "-interlace PNG PNG24:"},
                 {"p.webp", "-quality 80"}, {"l.webp", "-define webp:lossless=true"}, {"p.gif", "-colors 64"},
                 {"p.tif", "-compress LZW"}};
    for (const auto& f : files) {
        MakeFixture({f.name, false, f.options, 0, false}, dir, picture);
        std::atomic<bool> stop{true};
        std::unique_ptr<TPhotoSource> source = OpenPhoto(dir.File(f.name));
        source->SetStop(&stop);
        int delivered = 0;
        std::vector<int> rows(150);
        for (int y = 0; y < 150; ++y) rows[size_t(y)] = y;
        EXPECT_THROW(source->ReadRows(rows, [&](int, const uint8_t*) { ++delivered; }), EAbort) << f.name;
        EXPECT_EQ(delivered, 0) << f.name;
    }
    // A TIFF in one strip larger than a band, which the reader decodes itself.
    WriteNetpbm(MakePicture(kWideWidth, kWideHeight, false, 8), dir.File("wide.ppm"));
    ConvertWith(dir.File("wide.ppm"), "-compress LZW -define tiff:rows-per-strip=" + std::to_string(kWideHeight),
                dir.File("one.tif"));
    {
        std::atomic<bool> stop{true};
        std::unique_ptr<TPhotoSource> source = OpenPhoto(dir.File("one.tif"));
        source->SetStop(&stop);
        int delivered = 0;
        EXPECT_THROW(source->ReadRows({0, 1, 2}, [&](int, const uint8_t*) { ++delivered; }), EAbort) << "one.tif";
        EXPECT_EQ(delivered, 0) << "one.tif";
    }
    {
        // Raised by the tenth row, it ends the read within the next band.
        std::atomic<bool> stop{false};
        std::unique_ptr<TPhotoSource> source = OpenPhoto(dir.File("one.tif"));
        source->SetStop(&stop);
        int delivered = 0;
        std::vector<int> rows(kWideHeight);
        for (int y = 0; y < kWideHeight; ++y) rows[size_t(y)] = y;
        EXPECT_THROW(source->ReadRows(rows, [&](int, const uint8_t*) {
            if (++delivered == 10) stop = true;
        }), EAbort) << "one.tif";
        EXPECT_LT(delivered, kWideHeight) << "one.tif";
    }
    // Rows read one by one: the stop raised by the tenth row ends the read at the next.
    for (const char* name : {"p.jpg", "p.png"}) {
        std::atomic<bool> stop{false};
        std::unique_ptr<TPhotoSource> source = OpenPhoto(dir.File(name));
        source->SetStop(&stop);
        int delivered = 0;
        std::vector<int> rows(150);
        for (int y = 0; y < 150; ++y) rows[size_t(y)] = y;
        EXPECT_THROW(source->ReadRows(rows, [&](int, const uint8_t*) {
            if (++delivered == 10) stop = true;
        }), EAbort) << name;
        EXPECT_LT(delivered, 150) << name;
    }
}

}  // namespace
}  // namespace velmira
