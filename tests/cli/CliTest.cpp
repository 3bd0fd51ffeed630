#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "TestFiles.h"
#include "TestPictures.h"
#include "base/Bmp.h"
#include "base/Graphics.h"
#include "base/SafeSave.h"
#include "cli/Cli.h"
#include "mosaic/Mosaic.h"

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

CliResult RunTool(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = RunCli(args, out, err);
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

}  // namespace
}  // namespace velmira
