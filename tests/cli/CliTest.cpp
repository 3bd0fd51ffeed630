#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "TestFiles.h"
#include "TestPictures.h"
#include "base/Bmp.h"
#include "base/Graphics.h"
#include "base/SafeSave.h"
#include "cli/Cli.h"
#include "mosaic/Mosaic.h"
#include "Version.h"

namespace velmira {
namespace {

using test::ReadAll;
using test::ScratchDir;
using test::FileImage;
using test::RandomPicture;
using test::WriteAll;

struct CliResult {
    int code;
    std::string out, err;
};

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
    MakeMosaic(picture, sample, grid, tile, mosaic);
    EXPECT_EQ(ReadAll(dir.File("out.bmp")), FileImage(mosaic));
    EXPECT_EQ(dir.Names().size(), 2u) << "no temporary file is left behind";
}

TEST(Cli, VerbosePrintsOneLineWithTheSizes) {
    ScratchDir dir;
    RandomPicture(640, 480).SaveToFile(dir.File("in.bmp"));
    CliResult run = RunTool({"-v", dir.File("in.bmp"), dir.File("out.bmp")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("640 x 480 -> 1152 x 648"), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

TEST(Cli, ConvertWritesThePictureItself) {
    ScratchDir dir;
    TBitmap picture = RandomPicture(5, 3);
    picture.SaveToFile(dir.File("in.bmp"));
    CliResult run = RunTool({"--convert", dir.File("in.bmp"), dir.File("copy.bmp")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(ReadAll(dir.File("copy.bmp")), FileImage(picture));
}

struct FailureCase {
    const char* what;
    std::vector<uint8_t> input;  // empty: no input file at all
    const char* message;         // the start of the expected message
};

TEST(Cli, FailuresPrintTheMessageAndLeaveOutAsItWas) {
    const std::vector<uint8_t> oneColour = FileImage([] {
        TBitmap b;
        b.SetSize(4, 4);
        return b;
    }());
    const std::vector<uint8_t> flat = FileImage(RandomPicture(100, 3));
    const FailureCase cases[] = {
        {"a missing input file", {}, "Cannot open file"},
        {"bytes that are no picture", {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'}, "Bitmap image is not valid: "},
        {"a picture of one colour", oneColour, "ゼロによる除算"},
        {"a picture too flat for one row of tiles", flat, "The mosaic has no rows"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        if (!c.input.empty()) WriteAll(dir.File("in.bmp"), c.input);
        const std::vector<uint8_t> previous{'o', 'l', 'd'};
        WriteAll(dir.File("out.bmp"), previous);
        CliResult run = RunTool({dir.File("in.bmp"), dir.File("out.bmp")});
        EXPECT_EQ(run.code, 1) << c.what;
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << c.what << ": " << run.err;
        EXPECT_EQ(run.err.back(), '\n') << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(ReadAll(dir.File("out.bmp")), previous) << c.what;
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
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << c.what;
    }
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
    bool direct = true;                 // whether the tool picks its pixels
};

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
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file of the kind whose stored bytes are noise, or all zero when flat; an RLE file holds
// runs of noise.
std::vector<uint8_t> NoiseFile(const TFileKind& kind, int width, int height, bool flat = false) {
    std::mt19937 rng(static_cast<unsigned>(width * 7919 + height * 31 + kind.bits));
    std::vector<uint8_t> pixels;
    if (kind.compression == 1) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; x += 255) {
                pixels.push_back(static_cast<uint8_t>(std::min(255, width - x)));
                pixels.push_back(flat ? 0 : static_cast<uint8_t>(rng()));
            }
            pixels.insert(pixels.end(), {0, 0});
        }
        pixels.insert(pixels.end(), {0, 1});
    } else {
        const size_t rowBytes = static_cast<size_t>((int64_t{width} * kind.bits + 31) / 32 * 4);
        pixels.resize(rowBytes * static_cast<size_t>(height));
        if (!flat)
            for (uint8_t& b : pixels) b = static_cast<uint8_t>(rng());
    }
    const unsigned colours = kind.bits > 8 ? 0 : kind.colours ? kind.colours : 1u << kind.bits;
    const bool masksAfter = kind.compression == 3 && kind.headerBytes == 40;
    const uint32_t offset = 14 + static_cast<uint32_t>(kind.headerBytes) + (masksAfter ? 12 : 0) +
                            colours * (kind.headerBytes == 12 ? 3 : 4);
    std::vector<uint8_t> f{'B', 'M'};
    Append32(f, offset + static_cast<uint32_t>(pixels.size()));
    Append32(f, 0);
    Append32(f, offset);
    Append32(f, static_cast<uint32_t>(kind.headerBytes));
    if (kind.headerBytes == 12) {
        Append16(f, static_cast<uint32_t>(width));
        Append16(f, static_cast<uint32_t>(height));
        Append16(f, 1);
        Append16(f, static_cast<uint32_t>(kind.bits));
    } else {
        Append32(f, static_cast<uint32_t>(width));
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
        f.resize(14 + static_cast<size_t>(kind.headerBytes) + (masksAfter ? 12 : 0), 0);
    }
    for (unsigned i = 0; i < colours; ++i) {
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
        for (TReading reading : {TReading::Whole, TReading::Auto}) {
            const std::string out = dir.File(reading == TReading::Whole ? "whole.bmp" : "picked.bmp");
            WriteAll(out, {'o', 'l', 'd'});
            std::vector<std::string> args{in, out};
            if (verbose) args.insert(args.begin(), "-v");
            runs.push_back(RunTool(args, reading));
            outputs.push_back(ReadAll(out));
        }
        EXPECT_EQ(runs[1].code, runs[0].code) << what;
        EXPECT_EQ(runs[1].out, runs[0].out) << what;
        EXPECT_EQ(runs[1].err, runs[0].err) << what;
        EXPECT_TRUE(outputs[1] == outputs[0]) << what << ": the two mosaics differ";
    }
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
            if (kind.headerBytes == 12 && size.width > 0xFFFF) continue;
            const std::string what = std::string(kind.what) + ", " + std::to_string(size.width) + " x " +
                                     std::to_string(size.height);
            ExpectBothReadingsAgree(NoiseFile(kind, size.width, size.height), what, size.width == 91);
        }
        ExpectBothReadingsAgree(NoiseFile(kind, 30, 20, true), std::string(kind.what) + ", one colour");
        ScratchDir dir;
        WriteAll(dir.File("in.bmp"), NoiseFile(kind, 30, 20));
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
        direct += ReadsPixelsDirectly(file.string());
        // The same file cut short, and with its height made 40 times larger, whose pixel data is
        // then missing.
        if (bytes.size() > 60) {
            ExpectBothReadingsAgree({bytes.begin(), bytes.end() - 7}, file.filename().string() + " cut short");
            std::vector<uint8_t> taller = bytes;
            taller[22] = static_cast<uint8_t>(taller[22] * 40);
            ExpectBothReadingsAgree(taller, file.filename().string() + " taller than its data");
        }
    }
    EXPECT_GT(direct, 5) << "too few fixtures take the picked pixels";
    // Files that are no bitmap or no file at all fail alike.
    ExpectBothReadingsAgree({}, "an empty file");
    ExpectBothReadingsAgree({'B', 'M', 1, 2}, "a cut file header");
}

}  // namespace
}  // namespace velmira
