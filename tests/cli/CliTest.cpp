/*
 * Runs the console tool inside the test process through RunCli and checks its exit code, the text
 * on both streams and the files left in a scratch folder. Code 0 is a finished run, 1 a run that
 * failed and 2 a wrong command line. Expected mosaics come from MakeMosaic or from the slow
 * ReferenceMosaic, and bitmap files of many kinds from NoiseFile. ExpectBothReadingsAgree feeds
 * one input to the tool under both values of TReading and demands equal results. The PNG and JPEG
 * row writers are also called directly, with streams that run full and sizes past a limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "TestFiles.h"
#include "TestPictures.h"
#include "TestPng.h"
#include "base/Bmp.h"
#include "base/Graphics.h"
#include "base/SafeSave.h"
#include "cli/Cli.h"
#include "imagefile/ImageWriter.h"
#include "mosaic/Mosaic.h"
#include "Version.h"
#include "mosaic/X87.h"

namespace velmira {
namespace {

using test::ReadAll;
using test::ScratchDir;
using test::FileImage;
using test::RandomPicture;
using test::SamePixels;
using test::WriteAll;

// The outcome of one run; the tests check the files it wrote separately, through their ScratchDir.
struct CliResult {
    int code;
    std::string out, err;
};

// TReading::Auto lets the tool pick single pixels out of a bitmap file where it can, and
// TReading::Whole makes it load the picture first. Tests that compare the two pass the reading,
// the others take the default.
CliResult RunTool(std::vector<std::string> args, TReading reading = TReading::Auto) {
    std::ostringstream out, err;
    int code = RunCli(args, out, err, reading);
    return {code, out.str(), err.str()};
}

TEST(Cli, WritesTheMosaicAndPrintsNothing) {
    ScratchDir dir;
    TBitmap picture = RandomPicture(64, 48);
    picture.SaveToFile(dir.File("in.bmp"));
    CliResult run = RunTool({dir.File("in.bmp"), dir.File("out.bmp")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    TBitmap sample, grid, tile, mosaic;
    // Fills the four bitmaps in this process; only the last is compared, the others are working
    // pictures the call asks for.
    MakeMosaic(picture, sample, grid, tile, mosaic);
    EXPECT_EQ(ReadAll(dir.File("out.bmp")), FileImage(mosaic));
    // The two are in.bmp and out.bmp.
    EXPECT_EQ(dir.Names().size(), 2u) << "no temporary file is left behind";
}

TEST(Cli, VerbosePrintsOneLineWithTheSizes) {
    ScratchDir dir;
    RandomPicture(640, 480).SaveToFile(dir.File("in.bmp"));
    CliResult run = RunTool({"-v", dir.File("in.bmp"), dir.File("out.bmp")});
    ASSERT_EQ(run.code, 0) << run.err;
    // The tile is 24 wide and 24 * 480 / 640 = 18 high, and there are 48 * 480 / 640 = 36 rows of
    // 48 tiles: 48 * 24 = 1152 by 36 * 18 = 648.
    EXPECT_NE(run.out.find("640 x 480 -> 1152 x 648"), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

TEST(Cli, ConvertWritesThePictureItself) {
    ScratchDir dir;
    // Rows of 5 pixels take 15 bytes and are padded to 16 in the file, so a slip in the padding
    // would show in the byte comparison.
    TBitmap picture = RandomPicture(5, 3);
    picture.SaveToFile(dir.File("in.bmp"));
    CliResult run = RunTool({"--convert", dir.File("in.bmp"), dir.File("copy.bmp")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ReadAll(dir.File("copy.bmp")), FileImage(picture));
}

// One way for a run to fail, with the input that causes it.
struct FailureCase {
    const char* what;
    std::vector<uint8_t> input;  // empty: no input file at all
    const char* message;         // the start of the expected message
};

TEST(Cli, FailuresPrintTheMessageAndLeaveOutAsItWas) {
    // No pixel is set after SetSize, so the whole picture has one colour. Its greys have no
    // spread, and the contrast step would divide by largest - smallest = 0.
    const std::vector<uint8_t> oneColour = FileImage([] {
        TBitmap b;
        b.SetSize(4, 4);
        return b;
    }());
    // For 100 x 3 the tile height is 24 * 3 / 100 = 0.72, truncated to 0, so there is nothing to
    // draw although 48 * 3 / 100 still gives one row.
    const std::vector<uint8_t> flat = FileImage(RandomPicture(100, 3));
    const FailureCase cases[] = {
        {"a missing input file", {}, "Cannot open file"},
        {"bytes that are no picture", {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'}, "\""},
        {"a bitmap file cut short", {'B', 'M', 1, 2}, "Bitmap image is "},
        {"a picture of one colour", oneColour, "ゼロによる除算"},
        {"a picture too flat for one row of tiles", flat, "The mosaic has no rows"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        // For the missing-file case nothing is written, so the tool meets a name that does not
        // exist.
        if (!c.input.empty()) WriteAll(dir.File("in.bmp"), c.input);
        const std::vector<uint8_t> previous{'o', 'l', 'd'};
        // An output from an earlier run is put in place first: a failure must keep its bytes, not
        // merely avoid creating a file.
        WriteAll(dir.File("out.bmp"), previous);
        CliResult run = RunTool({dir.File("in.bmp"), dir.File("out.bmp")});
        EXPECT_EQ(run.code, 1) << c.what;
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << c.what << ": " << run.err;
        // This message starts with the quoted file name, which changes with the scratch folder.
        // The table can therefore hold only the opening quote, and the fixed part is looked for
        // here.
        if (std::string(c.what) == "bytes that are no picture")
            EXPECT_NE(run.err.find("is not a picture this build reads: it reads Windows bitmap"), std::string::npos)
                << run.err;
        EXPECT_EQ(run.err.back(), '\n') << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(ReadAll(dir.File("out.bmp")), previous) << c.what;
        // out.bmp alone when there was no input, otherwise in.bmp and out.bmp; a temporary file
        // left by the save would raise the count.
        EXPECT_EQ(dir.Names().size(), c.input.empty() ? 1u : 2u) << c.what << ": nothing else written";
    }
}

TEST(Cli, AnOutputFolderThatDoesNotExistFails) {
    ScratchDir dir;
    RandomPicture(30, 30).SaveToFile(dir.File("in.bmp"));
    CliResult run = RunTool({dir.File("in.bmp"), dir.File("missing/out.bmp")});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Cannot create file"), std::string::npos) << run.err;
}

TEST(Cli, CommandLine) {
    CliResult help = RunTool({"-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: velmira-cli"), std::string::npos);
    // No arguments, one name, three names and an unknown option: each must end in the usage on the
    // error stream with code 2.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"one"}, {"a", "b", "c"}, {"-x", "a", "b"}}) {
        CliResult run = RunTool(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find("usage:"), std::string::npos);
    }
}

TEST(Cli, VersionPrintsTheBuildsVersion) {
    CliResult run = RunTool({"--version"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, std::string("velmira-cli ") + VELMIRA_VERSION + "\n");
    EXPECT_EQ(run.err, "");
    // X.Y.Z from a release tag, else 0.0.0-dev with the commit, when there is one.
    EXPECT_TRUE(std::regex_match(VELMIRA_VERSION, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+|0\.0\.0-dev(\+[0-9a-f]{7,})?)")))
        << VELMIRA_VERSION;
}

// A command line that holds --version together with something else.
struct VersionMisuse {
    const char* what;
    std::vector<std::string> args;
};

TEST(Cli, VersionTakesNothingElse) {
    const VersionMisuse kCases[] = {
        {"a file after it", {"--version", "in.bmp"}},
        {"the two files of a mosaic", {"--version", "in.bmp", "out.bmp"}},
        {"another option before it", {"-v", "--version"}},
        {"--plugins beside it", {"--plugins", "--version"}},
        {"given twice", {"--version", "--version"}},
    };
    for (const VersionMisuse& c : kCases) {
        CliResult run = RunTool(c.args);
        EXPECT_EQ(run.code, 2) << c.what;
        // The version itself must not appear either: the whole line is refused before anything is
        // printed to the normal output.
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << c.what;
    }
}

// ---- The mosaic's shape: --tile-width and --tiles-per-row ----

// The mosaic of a picture with tiles n pixels wide, m to a row, written out step by step as the
// window's generator is defined, n and m in place of 24 and 48: the sizes in extended precision,
// truncated; the grey and contrast passes; every tile built anew and drawn into the mosaic.
// Returns an empty bitmap where the tool must fail (one grey, no rows).
TBitmap ReferenceMosaic(const TBitmap& source, int n, int m) {
    // h is the height of a tile in pixels and g the number of tile rows. Both are 64 bits wide, so
    // their product below cannot overflow.
    int64_t h, g;
    {
        // Extended precision holds only within this block; the drawing below runs with the usual
        // setting again.
        X87ExtendedPrecision precision;
        // The division comes first and the product after it, each stored in a volatile so that the
        // compiler neither merges them nor moves them out of the block. The order matters because
        // the result is truncated: a quotient rounded down can leave a product just short of a
        // whole number, and one pixel or row is lost.
        volatile long double q = static_cast<long double>(n) / source.Width();
        volatile long double p = q * source.Height();
        volatile long double q2 = static_cast<long double>(m) / source.Width();
        volatile long double p2 = q2 * source.Height();
        // Truncated, not rounded: 640 x 479 with n = 100 and m = 24 gives 74.84 and 17.96, so
        // tiles 74 high in 17 rows.
        h = static_cast<int64_t>(p), g = static_cast<int64_t>(p2);
    }
    TBitmap sample, grid, tile, mosaic;
    // Either size being 0 means no mosaic, and the bitmap returned is still empty.
    if (g * h == 0) return mosaic;
    sample.SetSize(n, int(h));
    // The whole picture shrunk to the size of one tile; it becomes the pattern that each tile
    // repeats.
    sample.Canvas().StretchDraw({0, 0, n, int(h)}, source);
    grid.SetSize(m, int(g));
    // The picture again, shrunk to one pixel per tile; that pixel is the tile's colour.
    grid.Canvas().StretchDraw({0, 0, m, int(g)}, source);
    // The extremes start the wrong way round so that the first pixel sets both.
    int smallest = 255, largest = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < n; ++x) {
            const test::Pixel p = test::At(sample, x, y);
            const int grey = GreyByFormula(p[0], p[1], p[2]);
            test::Put(sample, x, y, {uint8_t(grey), uint8_t(grey), uint8_t(grey)});
            smallest = std::min(smallest, grey), largest = std::max(largest, grey);
        }
    // A single grey would make the divisor of the next pass 0.
    if (smallest == largest) return mosaic;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < n; ++x) {
            // Stretches the greys to the full range 0 to 255 in whole numbers. With smallest 50
            // and largest 200, a grey of 125 becomes 75 * 255 / 150 = 127. Channel 0 is enough,
            // since the pass above made the three equal.
            const int v = (test::At(sample, x, y)[0] - smallest) * 255 / (largest - smallest);
            test::Put(sample, x, y, {uint8_t(v), uint8_t(v), uint8_t(v)});
        }
    tile.SetSize(n, int(h));
    mosaic.SetSize(n * m, int(g * h));
    for (int k = 0; k < g; ++k)
        for (int l = 0; l < m; ++l) {
            // k counts the tile rows and l the tiles within a row, so the grid is read at column
            // l, row k.
            const test::Pixel c = test::At(grid, l, k);
            for (int y = 0; y < h; ++y) {
                const uint8_t* s = sample.ScanLine(y);
                uint8_t* t = tile.ScanLine(y);
                // x runs over bytes, three to a pixel, and x % 3 picks the matching channel of the
                // tile's colour. The pattern dims that colour: 255 keeps it, 0 gives black, and
                // 128 turns 200 into 200 * 128 / 255 = 100.
                for (int x = 0; x < n * 3; ++x) t[x] = uint8_t(c[x % 3] * s[x] / 255);
            }
            // The target rectangle has exactly the tile's size, its right and bottom edges lying
            // outside it, so neighbouring tiles meet without overlap or gap.
            mosaic.Canvas().StretchDraw({l * n, k * int(h), (l + 1) * n, (k + 1) * int(h)}, tile);
        }
    return mosaic;
}

// A picture size with a mosaic shape; shared by the bitmap test and the PNG test below.
struct TShapeCase {
    const char* what;
    int width, height;  // of the picture
    int n, m;           // --tile-width, --tiles-per-row
};

// Both readings against the step-by-step mosaic (PNG output: CliPng below).
TEST(CliShape, EqualsTheStepByStepMosaicForEveryTileWidthAndTilesPerRow) {
    const TShapeCase cases[] = {
        {"the window's shape on a wide picture", 64, 48, 24, 48},
        {"1-pixel tiles, 100 to a row, on a tall picture", 30, 70, 1, 100},
        {"2-pixel tiles, 3 to a row, on a tall picture", 9, 40, 2, 3},
        {"3-pixel tiles, 2 to a row: grid narrower than the tile", 20, 31, 3, 2},
        {"25-pixel tiles, 25 to a row: sizes not multiples of 24 or 48", 91, 91, 25, 25},
        {"100-pixel tiles, 1 to a row", 50, 77, 100, 1},
        {"24-pixel tiles, 25 to a row", 333, 101, 24, 25},
        {"100-pixel tiles, 24 to a row, wider than high", 640, 479, 100, 24},
        {"a wide picture gives few rows", 200, 7, 100, 30},
        {"4096-pixel tiles, 1 to a row: one tile of 4096 x 4096", 2, 2, 4096, 1},
    };
    // A fresh seed for each case gives each its own noise.
    unsigned seed = 21;
    for (const TShapeCase& c : cases) {
        ScratchDir dir;
        const TBitmap picture = RandomPicture(c.width, c.height, seed++);
        picture.SaveToFile(dir.File("in.bmp"));
        const TBitmap expected = ReferenceMosaic(picture, c.n, c.m);
        // An empty reference means that the tool should fail, so such a case would be a mistake in
        // the table.
        ASSERT_FALSE(expected.Empty()) << c.what << ": the case must make a mosaic";
        const std::vector<std::string> shape{"--tile-width", std::to_string(c.n), "--tiles-per-row", std::to_string(c.m)};
        // Both readings are held against the reference, not only against each other, so an error
        // they share would show too.
        for (TReading reading : {TReading::Auto, TReading::Whole}) {
            const std::string how = reading == TReading::Auto ? ", picked pixels" : ", whole picture";
            std::vector<std::string> args = shape;
            args.insert(args.end(), {dir.File("in.bmp"), dir.File("out.bmp")});
            const CliResult run = RunTool(args, reading);
            ASSERT_EQ(run.code, 0) << c.what << how << ": " << run.err;
            TBitmap made;
            // The file is loaded again and compared as pixels, together with its size, because the
            // reference exists only as a bitmap in memory.
            made.LoadFromFile(dir.File("out.bmp"));
            EXPECT_TRUE(SamePixels(made, expected)) << c.what << how << ": " << made.Width() << " x " << made.Height()
                                                    << ", expected " << expected.Width() << " x " << expected.Height();
        }
    }
}

TEST(CliShape, TheDefaultsWrittenOutGiveTheSameBytes) {
    ScratchDir dir;
    RandomPicture(91, 91, 4).SaveToFile(dir.File("in.bmp"));
    for (TReading reading : {TReading::Auto, TReading::Whole}) {
        ASSERT_EQ(RunTool({dir.File("in.bmp"), dir.File("plain.bmp")}, reading).code, 0);
        // One option takes its value as the next argument and the other after an equals sign, so
        // both spellings are covered.
        ASSERT_EQ(RunTool({"--tile-width", "24", "--tiles-per-row=48", dir.File("in.bmp"), dir.File("given.bmp")},
                          reading)
                      .code,
                  0);
        EXPECT_EQ(ReadAll(dir.File("given.bmp")), ReadAll(dir.File("plain.bmp")));
        // Guards the comparison above, which two empty files would pass.
        EXPECT_FALSE(ReadAll(dir.File("plain.bmp")).empty());
    }
}

TEST(CliShape, VerboseNamesTheShape) {
    ScratchDir dir;
    RandomPicture(640, 480).SaveToFile(dir.File("in.bmp"));
    const CliResult run = RunTool({"-v", "--tile-width", "72", "--tiles-per-row", "48", dir.File("in.bmp"), dir.File("o.bmp")});
    ASSERT_EQ(run.code, 0) << run.err;
    // The tile is 72 * 480 / 640 = 54 high and there are 48 * 480 / 640 = 36 rows, which makes 48
    // * 72 = 3456 by 36 * 54 = 1944.
    EXPECT_NE(run.out.find("640 x 480 -> 3456 x 1944 (36 rows of 48 tiles of 72 x 54)"), std::string::npos) << run.out;
}

// Options that must be refused, with the exact message where there is one.
struct TOptionErrorCase {
    const char* what;
    std::vector<std::string> options;
    const char* message;  // on the error output; empty: the usage
};

// A wrong option is refused before the input is even opened: nothing is read and nothing written.
TEST(CliShape, WrongValuesAreRefusedNamingTheOptionAndTheLimits) {
    const TOptionErrorCase cases[] = {
        {"zero", {"--tile-width", "0"}, "velmira-cli: --tile-width takes a whole number from 1 to 4096, not \"0\"\n"},
        {"one past the limit", {"--tiles-per-row", "4097"},
         "velmira-cli: --tiles-per-row takes a whole number from 1 to 4096, not \"4097\"\n"},
        {"negative", {"--tile-width=-3"}, "velmira-cli: --tile-width takes a whole number from 1 to 4096, not \"-3\"\n"},
        {"not a number", {"--tiles-per-row", "lots"},
         "velmira-cli: --tiles-per-row takes a whole number from 1 to 4096, not \"lots\"\n"},
        {"a fraction", {"--tile-width", "2.5"}, "velmira-cli: --tile-width takes a whole number from 1 to 4096, not \"2.5\"\n"},
        {"digits past any int", {"--tile-width", "99999999999999999999"},
         "velmira-cli: --tile-width takes a whole number from 1 to 4096, not \"99999999999999999999\"\n"},
        {"empty after =", {"--tile-width="}, "velmira-cli: --tile-width takes a whole number from 1 to 4096, not \"\"\n"},
        {"with --convert, which makes no mosaic", {"--convert", "--tile-width", "30"}, ""},
    };
    for (const TOptionErrorCase& c : cases) {
        ScratchDir dir;
        std::vector<std::string> args = c.options;
        // The input does not exist on purpose. Had the tool tried to open it, the run would have
        // ended with code 1 and another message, so code 2 shows that the options are checked
        // first.
        args.insert(args.end(), {dir.File("missing.bmp"), dir.File("out.png")});
        const CliResult run = RunTool(args);
        EXPECT_EQ(run.code, 2) << c.what;
        if (*c.message)
            EXPECT_EQ(run.err, c.message) << c.what;
        else
            EXPECT_NE(run.err.find("usage:"), std::string::npos) << c.what << ": " << run.err;
        // The folder began empty and must stay so: no output and no temporary file.
        EXPECT_TRUE(dir.Names().empty()) << c.what;
    }
    // The option stands last, so there is no argument left to take as its value.
    const CliResult noValue = RunTool({"a.bmp", "b.bmp", "--tiles-per-row"});
    EXPECT_EQ(noValue.code, 2);
    EXPECT_EQ(noValue.err, "velmira-cli: --tiles-per-row needs a value: a whole number from 1 to 4096\n");
    // A shape means nothing to a listing of plug-ins, so the pair is refused as a wrong command
    // line.
    EXPECT_EQ(RunTool({"--plugins", "--tile-width", "5"}).code, 2);
}

TEST(CliShape, AMosaicPastTheBoundIsRefusedNamingTheOptionsAndTheLimit) {
    ScratchDir dir;
    RandomPicture(64, 64, 5).SaveToFile(dir.File("in.bmp"));
    const std::vector<uint8_t> previous{'o', 'l', 'd'};
    for (TReading reading : {TReading::Auto, TReading::Whole}) {
        // Written anew for each reading, so that the second run does not depend on what the first
        // one left.
        WriteAll(dir.File("out.png"), previous);
        // 4096 × 4096 tiles of 4096 x 4096 pixels.
        const CliResult run = RunTool({"--tile-width", "4096", "--tiles-per-row", "4096", dir.File("in.bmp"),
                                       dir.File("out.png")},
                                      reading);
        EXPECT_EQ(run.code, 1);
        // The bound depends on the size of a pointer, so a 32-bit build names a smaller one than a
        // 64-bit build.
        const std::string bound = sizeof(void*) == 4 ? "256 MiB" : "1024 MiB";
        // The picture is square, so there are as many rows as tiles in a row: 4096 * 4096 =
        // 16777216 pixels a side. The product of the two sides is 2 to the power of 48, far past
        // 32 bits.
        EXPECT_NE(run.err.find("would be 16777216 × 16777216 pixels"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the largest mosaic that can be made is " + bound), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--tile-width (4096) or --tiles-per-row (4096)"), std::string::npos) << run.err;
        EXPECT_EQ(ReadAll(dir.File("out.png")), previous);
        EXPECT_EQ(dir.Names().size(), 2u);
    }
}

// ---- PNG output ----

TEST(CliPng, APngNameInAnyCaseGivesThePixelsOfTheBitmapFile) {
    ScratchDir dir;
    RandomPicture(50, 70, 6).SaveToFile(dir.File("in.bmp"));
    ASSERT_EQ(RunTool({dir.File("in.bmp"), dir.File("out.bmp")}).code, 0);
    TBitmap bitmap;
    // The mosaic as the bitmap road writes it; the PNG files are compared with its pixels, since
    // the bytes of the two formats differ.
    bitmap.LoadFromFile(dir.File("out.bmp"));
    // The digits keep the three names apart on a file system that ignores case.
    for (const char* name : {"out.png", "OUT2.PNG", "out3.Png"}) {
        const CliResult run = RunTool({dir.File("in.bmp"), dir.File(name)});
        ASSERT_EQ(run.code, 0) << name << ": " << run.err;
        const std::vector<uint8_t> bytes = ReadAll(dir.File(name));
        // Stops here when the file is shorter than the signature, which the next step copies from
        // its start.
        ASSERT_GT(bytes.size(), 8u);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
                  (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}))
            << name;
        EXPECT_TRUE(SamePixels(test::ReadPngFile(dir.File(name)), bitmap)) << name;
    }
    // The picture itself, too.
    const CliResult convert = RunTool({"--convert", dir.File("in.bmp"), dir.File("copy.png")});
    ASSERT_EQ(convert.code, 0) << convert.err;
    TBitmap picture;
    picture.LoadFromFile(dir.File("in.bmp"));
    EXPECT_TRUE(SamePixels(test::ReadPngFile(dir.File("copy.png")), picture));
    // in.bmp, out.bmp, the three PNG files of the loop and copy.png.
    EXPECT_EQ(dir.Names().size(), 6u) << "no temporary file is left behind";
}

TEST(CliPng, AMosaicOfAnyShapeAsPngEqualsItsBitmapFile) {
    const TShapeCase cases[] = {
        {"1-pixel tiles, 100 to a row, on a tall picture", 30, 70, 1, 100},
        {"25-pixel tiles, 25 to a row", 91, 91, 25, 25},
        {"a poster's 72-pixel tiles on a wide picture", 400, 300, 72, 48},
    };
    for (const TShapeCase& c : cases) {
        ScratchDir dir;
        RandomPicture(c.width, c.height, 31).SaveToFile(dir.File("in.bmp"));
        for (const char* out : {"out.bmp", "out.png"}) {
            const CliResult run = RunTool({"--tile-width", std::to_string(c.n), "--tiles-per-row", std::to_string(c.m),
                                           dir.File("in.bmp"), dir.File(out)});
            ASSERT_EQ(run.code, 0) << c.what << ": " << run.err;
        }
        TBitmap bitmap;
        bitmap.LoadFromFile(dir.File("out.bmp"));
        // Tiles of 72 pixels, 48 to a row, must give a width of 3456. This is checked by itself
        // because the pixel comparison would pass if both files had the same wrong shape.
        EXPECT_EQ(bitmap.Width(), c.n * c.m) << c.what;
        EXPECT_TRUE(SamePixels(test::ReadPngFile(dir.File("out.png")), bitmap)) << c.what;
    }
}

// A stream that takes the first limit bytes, then refuses as a full disk does.
class TFailingStream : public TMemoryStream {
public:
    // A limit of 0 refuses the first byte already.
    explicit TFailingStream(int64_t limit) : FLimit(limit) {}
    int64_t Write(const void* buffer, int64_t count) override {
        // What still fits, never below 0. Size() stands for the bytes taken so far, which holds as
        // long as the writer only appends.
        const int64_t room = std::max<int64_t>(0, FLimit - Size());
        // Reports a short count instead of raising: with a limit of 100, 90 bytes held and 50
        // offered, 10 are stored and 10 returned. The code that writes has to notice the
        // difference and raise.
        return TMemoryStream::Write(buffer, std::min(count, room));
    }

private:
    int64_t FLimit;
};

// A way for a PNG to fail: through the stream or through the source of its rows. In each case just
// one of the two is set to fail.
struct TPngFailureCase {
    const char* what;
    int64_t streamLimit;  // bytes the stream takes
    int failingRow;       // the row whose making raises; -1: none
};

TEST(CliPng, AFailedWriteRaisesAndLeavesTheOldFileUntouched) {
    const TPngFailureCase cases[] = {
        {"the disk fills at once", 0, -1},
        {"the disk fills after the header", 100, -1},
        {"the disk fills within the pixels", 20000, -1},
        {"a row cannot be made", int64_t{1} << 40, 150},
    };
    // Noise hardly compresses. The 300 * 200 * 3 = 180000 bytes of pixels stay far above the limit
    // of 20000, so that case really stops amid the pixel data.
    const TBitmap picture = RandomPicture(300, 200, 8);
    for (const TPngFailureCase& c : cases) {
        const TRowSource rows = [&](int row, uint8_t* out) {
            // Raised from inside the callback, while the PNG is half made. The type must reach the
            // caller unchanged, which is why the two kinds of failure are expected apart below.
            if (row == c.failingRow) throw EOutOfMemory("Out of memory");
            std::memcpy(out, picture.ScanLine(row), 300 * 3);
        };
        TFailingStream stream(c.streamLimit);
        if (c.failingRow >= 0)
            EXPECT_THROW(WritePngRows(stream, 300, 200, rows), EOutOfMemory) << c.what;
        else
            EXPECT_THROW(WritePngRows(stream, 300, 200, rows), EWriteError) << c.what;

        // Through the safe save, as the tool writes: the old file stays, and nothing else is left.
        ScratchDir dir;
        const std::vector<uint8_t> previous{'o', 'l', 'd'};
        WriteAll(dir.File("out.png"), previous);
        EXPECT_ANY_THROW(SaveFileSafely(dir.File("out.png"), [&](TStream& file) {
            // The limited stream stands between the writer and the file. The error leaves
            // WritePngRows, so the copy after it is not reached and the save ends by an exception.
            TFailingStream limited(c.streamLimit);
            WritePngRows(limited, 300, 200, rows);
            file.CopyFrom(limited, 0);
        })) << c.what;
        EXPECT_EQ(ReadAll(dir.File("out.png")), previous) << c.what;
        // out.png alone; the file that the safe save was filling must be gone.
        EXPECT_EQ(dir.Names().size(), 1u) << c.what;
    }
    // The same rows with room enough make a PNG of the picture.
    TMemoryStream whole;
    // The control for the cases above: with the same size and picture but no limit the writer
    // succeeds, so their errors come from the limit or the row and not from the input.
    WritePngRows(whole, 300, 200, [&](int row, uint8_t* out) { std::memcpy(out, picture.ScanLine(row), 300 * 3); });
    ScratchDir dir;
    whole.SaveToFile(dir.File("whole.png"));
    EXPECT_TRUE(SamePixels(test::ReadPngFile(dir.File("whole.png")), picture));
}

// A PNG may be as tall as the format allows: 16 × 4,000,000 (a mosaic within the bound) is written
// whole, its header giving the size.
TEST(CliPng, APngTallerThanAMillionRowsIsWritten) {
    TMemoryStream stream;
    constexpr int kWidth = 16, kHeight = 4'000'000;
    // Each row is one repeated byte, which compresses well and keeps the stream small, although
    // the raw pixels come to 16 * 3 * 4,000,000 = 192,000,000 bytes. The remainder stays below 251
    // and fits a byte.
    const TRowSource rows = [](int row, uint8_t* out) { std::memset(out, row % 251, kWidth * 3); };
    ASSERT_NO_THROW(WritePngRows(stream, kWidth, kHeight, rows));
    const uint8_t* bytes = stream.Memory();
    // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk, so the reads below stay
    // inside the stream.
    ASSERT_GT(stream.Size(), 33);
    // PNG stores its numbers with the highest byte first, whatever the machine's own order.
    const auto be32 = [&](int at) {
        return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    };
    // The signature takes 8 bytes and the chunk's length 4, so its name stands at 12, followed by
    // the width at 16 and the height at 20.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 12, 4), "IHDR");
    EXPECT_EQ(be32(16), uint32_t{kWidth});
    EXPECT_EQ(be32(20), uint32_t{kHeight});
    // The last chunk is 12 bytes long: a length, the name and a checksum of 4 bytes each. Its name
    // therefore starts 8 bytes before the end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + stream.Size() - 8, 4), "IEND") << "written to its end";
}

TEST(CliPng, AnOutputFolderThatDoesNotExistNamesTheChosenFile) {
    ScratchDir dir;
    RandomPicture(30, 30).SaveToFile(dir.File("in.bmp"));
    // Built with the system's own separator, so that the path given is spelt the way a native path
    // is and can be compared with the message letter by letter.
    const std::string chosen = dir.File("missing") + static_cast<char>(std::filesystem::path::preferred_separator) + "out.png";
    const CliResult run = RunTool({dir.File("in.bmp"), chosen});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind("Cannot create file \"" + chosen + "\". ", 0), 0u) << run.err;
    // The system's text may carry a placeholder for the file name; it must not reach the user
    // unfilled.
    EXPECT_EQ(run.err.find("%1"), std::string::npos) << run.err;
}

// ---- The mosaic from the picked pixels against the mosaic from the whole picture ----

// How a bitmap file stores its pixels.
struct TFileKind {
    const char* what;
    int bits;
    uint32_t compression = 0;           // 3: the masks below
    std::vector<uint32_t> masks = {};   // red, green, blue
    int headerBytes = 40;               // 12, 40 (masks after it) or 124 (masks inside)
    bool topDown = false;
    unsigned colours = 0;               // of the table; 0: one for every index
    // The test checks this against ReadsPixelsDirectly, so a kind that changes from one road to
    // the other is noticed.
    bool direct = true;                 // whether the tool picks its pixels
};

// Members left out take the defaults above: bottom-up, a 40-byte header, no masks and a full
// colour table. The last two kinds are those the tool must read whole.
const TFileKind kKinds[] = {
    {"1 bit", 1},
    {"2 bits", 2},
    {"4 bits", 4},
    {"8 bits", 8},
    {"8 bits top-down", 8, 0, {}, 40, true},
    {"8 bits, core header", 8, 0, {}, 12},
    {"16 bits 5-5-5", 16},
    {"16 bits 5-6-5 from masks", 16, 3, {0xF800, 0x07E0, 0x001F}},
    {"24 bits", 24},
    {"24 bits top-down, V5 header", 24, 0, {}, 124, true},
    {"32 bits", 32},
    {"32 bits 10-10-10 from masks in a V5 header", 32, 3, {0x3FF, 0xFFC00, 0x3FF00000}, 124},
    {"4 bits with 10 colours (read whole: an index may lack its colour)", 4, 0, {}, 40, false, 10, false},
    {"RLE8 (read whole)", 8, 1, {}, 40, false, 0, false},
};

void Append16(std::vector<uint8_t>& b, uint32_t v) {
    // Lowest byte first, as bitmap files store numbers; bits above the sixteenth are dropped.
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append32(std::vector<uint8_t>& b, uint32_t v) {
    // Lowest byte first again: 0x07E0 is stored as E0 07 00 00. A negative height arrives here
    // already turned into its unsigned form.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file of the kind whose stored bytes are noise, or all zero when flat; an RLE file holds
// runs of noise.
std::vector<uint8_t> NoiseFile(const TFileKind& kind, int width, int height, bool flat = false) {
    // Seeded from the size and the depth, so a kind and size give the same file on each run and a
    // failure can be repeated.
    std::mt19937 rng(static_cast<unsigned>(width * 7919 + height * 31 + kind.bits));
    std::vector<uint8_t> pixels;
    if (kind.compression == 1) {
        for (int y = 0; y < height; ++y) {
            // A run's length is one byte, so a row is cut into runs of at most 255: a width of 333
            // becomes 255 and 78.
            for (int x = 0; x < width; x += 255) {
                pixels.push_back(static_cast<uint8_t>(std::min(255, width - x)));
                pixels.push_back(flat ? 0 : static_cast<uint8_t>(rng()));
            }
            // A zero count followed by 0 ends the row; followed by 1, as after the loop, it ends
            // the bitmap.
            pixels.insert(pixels.end(), {0, 0});
        }
        pixels.insert(pixels.end(), {0, 1});
    } else {
        // Rows are padded to a multiple of 4 bytes: 17 pixels of 24 bits are 408 bits, or 51
        // bytes, and (408 + 31) / 32 * 4 gives 52. The division by 32 has to come before the
        // product with 4.
        const size_t rowBytes = static_cast<size_t>((int64_t{width} * kind.bits + 31) / 32 * 4);
        pixels.resize(rowBytes * static_cast<size_t>(height));
        if (!flat)
            for (uint8_t& b : pixels) b = static_cast<uint8_t>(rng());
    }
    // Above 8 bits a pixel holds its colour and there is no table; otherwise the kind's own count
    // is used or, if that is 0, one entry for each possible index.
    const unsigned colours = kind.bits > 8 ? 0 : kind.colours ? kind.colours : 1u << kind.bits;
    // A 40-byte header has no room for masks, so they follow it and push the pixels 12 bytes on;
    // in the 124-byte header they lie inside and add nothing.
    const bool masksAfter = kind.compression == 3 && kind.headerBytes == 40;
    // Where the pixels start: file header, header, masks, table. With 8 bits that is 14 + 40 + 256
    // * 4 = 1078, or 14 + 12 + 256 * 3 = 794 with the core header; 5-6-5 with masks gives 14 + 40
    // + 12 = 66.
    const uint32_t offset = 14 + static_cast<uint32_t>(kind.headerBytes) + (masksAfter ? 12 : 0) +
                            colours * (kind.headerBytes == 12 ? 3 : 4);
    std::vector<uint8_t> f{'B', 'M'};
    Append32(f, offset + static_cast<uint32_t>(pixels.size()));
    Append32(f, 0);
    Append32(f, offset);
    Append32(f, static_cast<uint32_t>(kind.headerBytes));
    // The core header keeps width and height in 16 bits and has no fields for compression, masks
    // or the number of colours.
    if (kind.headerBytes == 12) {
        Append16(f, static_cast<uint32_t>(width));
        Append16(f, static_cast<uint32_t>(height));
        Append16(f, 1);
        Append16(f, static_cast<uint32_t>(kind.bits));
    } else {
        Append32(f, static_cast<uint32_t>(width));
        // A negative height says that the first row stored is the top one.
        Append32(f, static_cast<uint32_t>(kind.topDown ? -height : height));
        Append16(f, 1);
        Append16(f, static_cast<uint32_t>(kind.bits));
        Append32(f, kind.compression);
        Append32(f, static_cast<uint32_t>(pixels.size()));
        Append32(f, 2835);
        Append32(f, 2835);
        Append32(f, colours);
        Append32(f, 0);
        for (uint32_t mask : kind.masks) Append32(f, mask);
        // Fills the rest of a 124-byte header with zeros after the masks; with a 40-byte header
        // the size is already right and nothing changes.
        f.resize(14 + static_cast<size_t>(kind.headerBytes) + (masksAfter ? 12 : 0), 0);
    }
    for (unsigned i = 0; i < colours; ++i) {
        // The products wrap at 256. As 37 is odd, i * 37 gives a different byte for each index up
        // to 255, so no two entries are the same colour and a wrong index shows in the mosaic.
        const uint8_t entry[4] = {uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * i), 0};
        f.insert(f.end(), entry, entry + (kind.headerBytes == 12 ? 3 : 4));
    }
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
}

// Runs the tool on input both ways and expects the same exit code, messages and output file,
// byte for byte (or the same old output left in place).
void ExpectBothReadingsAgree(const std::vector<uint8_t>& input, const std::string& what, bool verbose = false) {
    ScratchDir dir;
    const std::string in = dir.File("in.bmp");
    WriteAll(in, input);
    {
        std::vector<std::vector<uint8_t>> outputs;
        std::vector<CliResult> runs;
        // The whole picture goes first, so index 0 below is the reference and index 1 the picked
        // pixels.
        for (TReading reading : {TReading::Whole, TReading::Auto}) {
            const std::string out = dir.File(reading == TReading::Whole ? "whole.bmp" : "picked.bmp");
            // Both outputs start with the same old bytes, so when both runs fail the comparison
            // shows that neither touched its file.
            WriteAll(out, {'o', 'l', 'd'});
            std::vector<std::string> args{in, out};
            if (verbose) args.insert(args.begin(), "-v");
            runs.push_back(RunTool(args, reading));
            outputs.push_back(ReadAll(out));
        }
        EXPECT_EQ(runs[1].code, runs[0].code) << what;
        // The runs share the input's name but not the output's, so equal text also means that no
        // message here names the output.
        EXPECT_EQ(runs[1].out, runs[0].out) << what;
        EXPECT_EQ(runs[1].err, runs[0].err) << what;
        EXPECT_TRUE(outputs[1] == outputs[0]) << what << ": the two mosaics differ";
    }
    // in.bmp, whole.bmp and picked.bmp.
    EXPECT_EQ(dir.Names().size(), 3u) << what << ": no temporary file is left behind";
}

TEST(CliPickedPixels, EqualTheWholePictureForEveryStorageAndAwkwardSize) {
    struct TSize {
        int width, height;
    };
    // 1 x 1000 is refused as too large a mosaic, 100 x 3 and 640 x 17 give no rows.
    const TSize sizes[] = {{1, 1}, {5, 3}, {17, 9}, {91, 91}, {100, 3}, {1, 1000}, {333, 101}, {640, 17}, {24, 1}};
    for (const TFileKind& kind : kKinds) {
        for (const TSize& size : sizes) {
            // The core header stores its width in 16 bits, so a wider picture has no such file.
            if (kind.headerBytes == 12 && size.width > 0xFFFF) continue;
            const std::string what = std::string(kind.what) + ", " + std::to_string(size.width) + " x " +
                                     std::to_string(size.height);
            // -v is added for one size only, where the line with the sizes is compared as well.
            ExpectBothReadingsAgree(NoiseFile(kind, size.width, size.height), what, size.width == 91);
        }
        // All stored bytes are zero, so each pixel takes the same colour and both roads must
        // report the failed contrast step alike.
        ExpectBothReadingsAgree(NoiseFile(kind, 30, 20, true), std::string(kind.what) + ", one colour");
        ScratchDir dir;
        WriteAll(dir.File("in.bmp"), NoiseFile(kind, 30, 20));
        // Without this the comparison could pass for nothing: were the picked road never taken,
        // Auto and Whole would run the same code.
        EXPECT_EQ(ReadsPixelsDirectly(dir.File("in.bmp")), kind.direct) << kind.what;
    }
}

TEST(CliPickedPixels, EqualTheWholePictureForTheBitmapFixturesAndBrokenFiles) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(VELMIRA_BMP_FIXTURES)) files.push_back(entry.path());
    ASSERT_GT(files.size(), 10u) << VELMIRA_BMP_FIXTURES;
    int direct = 0;
    for (const auto& file : files) {
        const std::vector<uint8_t> bytes = ReadAll(file.string());
        ExpectBothReadingsAgree(bytes, file.filename().string());
        // Adds 1 for a fixture whose pixels are picked; the total is checked at the end, so that
        // the fixtures keep covering that road.
        direct += ReadsPixelsDirectly(file.string());
        // The same file cut short, and with its height made 40 times larger, whose pixel data is
        // then missing.
        if (bytes.size() > 60) {
            ExpectBothReadingsAgree({bytes.begin(), bytes.end() - 7}, file.filename().string() + " cut short");
            std::vector<uint8_t> taller = bytes;
            // In a header of 40 bytes or more the height starts at byte 22, lowest byte first. The
            // product is kept to one byte: 5 becomes 200 and 8 becomes 64. The condition above
            // makes sure that the byte exists.
            taller[22] = static_cast<uint8_t>(taller[22] * 40);
            ExpectBothReadingsAgree(taller, file.filename().string() + " taller than its data");
        }
    }
    EXPECT_GT(direct, 5) << "too few fixtures take the picked pixels";
    // Files that are no bitmap or no file at all fail alike.
    ExpectBothReadingsAgree({}, "an empty file");
    ExpectBothReadingsAgree({'B', 'M', 1, 2}, "a cut file header");
}

// ---- A mosaic without rows, and a JPEG past the format's size ----

// The height the message asks for is that of the shape chosen, on each road that reads a picture.
TEST(CliShape, AMosaicWithoutRowsNamesTheHeightTheShapeNeeds) {
    ScratchDir dir;
    // With tiles 8 wide the height is 8 * 100 / 1000 = 0.8, truncated to 0.
    RandomPicture(1000, 100, 3).SaveToFile(dir.File("flat.bmp"));
    for (TReading reading : {TReading::Auto, TReading::Whole}) {
        const CliResult run =
            RunTool({"--tile-width", "8", dir.File("flat.bmp"), dir.File("out.bmp")}, reading);
        EXPECT_EQ(run.code, 1);
        // On paper a height of 125 gives exactly one pixel, yet the message says 126: 8 / 1000 has
        // no exact binary value, and a product just short of 1 is truncated to 0.
        EXPECT_NE(run.err.find("with tiles 8 pixels wide, 48 to a row, it needs a height of at least 126 pixels"),
                  std::string::npos)
            << run.err;
        const CliResult tall = RunTool({dir.File("flat.bmp"), dir.File("out.bmp")}, reading);
        // The same picture with the default width of 24 gives 24 * 100 / 1000 = 2.4, so tiles 2
        // pixels high.
        EXPECT_EQ(tall.code, 0) << "the window's size has rows from a height of 42: " << tall.err;
    }
}

// A JPEG past the format's limit is refused before a row is asked for or a byte written, with the
// limit and the size; the limit itself is written.
TEST(JpegLimit, ASidePast65500IsRefusedBeforeAnyRowWithTheLimitAndTheSize) {
    struct TCase {
        int width, height;
        bool written;
    } cases[] = {{65501, 1, false}, {1, 65501, false}, {65536, 256, false}, {100000, 2, false}, {65500, 2, true}};
    for (const TCase& c : cases) {
        // Spelt with the multiplication sign, as in the message it is looked for in.
        const std::string size = std::to_string(c.width) + " × " + std::to_string(c.height);
        SCOPED_TRACE(size);
        TMemoryStream stream;
        int rowsAsked = 0;
        // Counts the calls: 0 shows that a refusal came before any work, and the full height that
        // the accepted picture was asked for once per row.
        const TRowSource rows = [&](int, uint8_t* out) {
            ++rowsAsked;
            std::memset(out, 0x80, static_cast<size_t>(c.width) * 3);
        };
        if (c.written) {
            WriteJpegRows(stream, c.width, c.height, rows);
            EXPECT_EQ(rowsAsked, c.height);
            EXPECT_GT(stream.Size(), 2);
            continue;
        }
        try {
            WriteJpegRows(stream, c.width, c.height, rows);
            // Reached only when the writer raised nothing; an exception of another type is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << "written";
        } catch (const EInvalidGraphicOperation& e) {
            EXPECT_NE(e.Message().find("at most 65,500 pixels a side"), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find(size), std::string::npos) << e.Message();
        }
        EXPECT_EQ(rowsAsked, 0);
        EXPECT_EQ(stream.Size(), 0);
        // The size check can also be called without a stream and must refuse the same sizes.
        EXPECT_THROW(CheckJpegSize(c.width, c.height), EInvalidGraphicOperation);
    }
}

// The console tool's JPEG of a mosaic 65,536 pixels wide fails with the limit and the mosaic's size,
// and the old file stays.
TEST(JpegLimit, TheConsoleToolKeepsTheOldFileOfAMosaicTooWideForJpeg) {
    ScratchDir dir;
    // Tiles 4096 wide become 4096 * 100 / 1600 = 256 high, in 16 * 100 / 1600 = 1 row of 16: 65536
    // x 256. At three bytes a pixel that is 48 MiB, well below the bound for mosaics, so the
    // refusal comes from the JPEG limit.
    RandomPicture(1600, 100, 4).SaveToFile(dir.File("in.bmp"));
    const std::vector<uint8_t> previous{'o', 'l', 'd'};
    WriteAll(dir.File("out.jpg"), previous);
    const CliResult run =
        RunTool({"--tile-width", "4096", "--tiles-per-row", "16", dir.File("in.bmp"), dir.File("out.jpg")});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("65536 × 256 pixels: JPEG takes at most 65,500 pixels a side"), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadAll(dir.File("out.jpg")), previous);
    EXPECT_EQ(dir.Names().size(), 2u) << "nothing else written";
}

}  // namespace
}  // namespace velmira
