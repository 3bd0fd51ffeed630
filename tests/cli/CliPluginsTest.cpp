// The console tool with plug-ins: the folders it searches, what --plugins shows, and pictures
// that only a plug-in reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "TestFiles.h"
#include "TestPictures.h"
#include "cli/CliPlugins_win.h"
#include "imagefile/ImageWriter.h"
#include "spi/SpiTestSupport.h"

namespace velmira {
namespace {

using namespace spitest;

// What one run leaves behind besides files: the exit code and the text of each stream, kept apart
// so that a test can tell a listing from an error.
struct CliRun {
    int code;
    std::string out, err;
};

// Runs the tool inside the test process, with string streams in place of the console. An empty
// source, passed as {}, is the tool without plug-ins; a test with plug-ins passes the Source() of
// its TCliPlugins.
CliRun RunTool(const std::vector<std::string>& args, const TPictureSource& source) {
    std::ostringstream out, err;
    const int code = RunCli(args, out, err, TReading::Auto, source);
    return {code, out.str(), err.str()};
}

// Test plug-ins copied beside the program (the test binary); removed when destroyed, after the
// collection that loaded them.
class CliPlugins : public testing::Test {
protected:
    std::string Place(const char* plugin) {
        // The copy goes into the folder of the test binary because that counts as the program's
        // own folder here, one of those the tool searches. The .spi ending is added after the
        // unique name.
        placed.push_back(std::make_unique<TScratchFile>(plugin, TestBinaryFolder() + '\\' + UniqueName(plugin) + ".spi"));
        EXPECT_TRUE(placed.back()->Ok());
        return placed.back()->Path();
    }
    // A member of the fixture, so it outlives every local of the test body: a TCliPlugins declared
    // there is gone before the files are deleted, and Windows does not delete a library that is
    // still loaded.
    std::vector<std::unique_ptr<TScratchFile>> placed;
};

TEST_F(CliPlugins, ListsEveryPluginFoundAndEveryFileRefusedWithTheReason) {
    const std::string good = Place("vlm_multi");
    const std::string noFormats = Place("vlm_half");
    const std::string notLibrary = Place("vlm_notlib");
    // Where a fault inside a plug-in cannot reach its handler, this plug-in is not placed at all;
    // the empty path then skips its check below.
    const std::string faulting = FaultsCanReachTheirHandlers() ? Place("vlm_faultinfo") : std::string();
    // A plug-in in the current folder is not the tool's.
    TScratchFolder current;
    current.Copy("vlm_basic", "in_current_folder.spi");
    // Declared after the folder it enters, so it is destroyed before it; Windows does not remove a
    // folder that is some process's current one.
    TCurrentDirectory cd(current.Path());
    {
        TCliPlugins plugins;
        const CliRun run = RunTool({"--plugins"}, plugins.Source());
        EXPECT_EQ(run.code, 0);
        // The expectation stops at the opening bracket after *.VM4, so what follows there is left
        // unchecked.
        EXPECT_NE(run.out.find(good + ": 00IN: *.vm1 (Multi one), *.vm2;*.vm3 (Multi two and three), *.VM4 ("),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(noFormats + ": 00IN: no formats\n"), std::string::npos) << run.out;
        // The reason in brackets comes from the system, so the test compares the text up to the
        // bracket and then looks for an unfilled placeholder.
        EXPECT_NE(run.out.find(notLibrary + ": refused: " + Format(kSPIFOpenErrorFormat, {notLibrary}) + " ("),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("%1"), std::string::npos) << "the system's text has its placeholder filled: " << run.out;
        if (!faulting.empty()) {
            EXPECT_NE(run.out.find(faulting + ": refused: " + faulting + ":GetPluginInfo failed"), std::string::npos)
                << run.out;
        }
        EXPECT_EQ(run.out.find("in_current_folder"), std::string::npos) << run.out;
    }
    EXPECT_EQ(RunTool({"--plugins"}, {}).out,
              "This build uses no plug-ins: it reads Windows bitmap, JPEG, PNG, WebP, GIF and TIFF files itself.\n");
    // --plugins stands alone: a file name beside it is a wrong command line, code 2, not a failed
    // run, code 1.
    EXPECT_EQ(RunTool({"--plugins", "x.bmp"}, {}).code, 2);
}

TEST_F(CliPlugins, MakesTheMosaicOfAPictureOnlyAPluginReads) {
    Place("vlm_basic");
    test::ScratchDir dir;
    const TBitmap picture = test::RandomPicture(96, 64, 7);
    // The same pixels are stored twice, once in the plug-in's format and once as a bitmap, so both
    // roads must end in the same mosaic.
    test::WriteAll(dir.File("p.vtp"), Vtp(picture, VLM_SHAPE_BOTTOM_UP_24));
    picture.SaveToFile(dir.File("p.bmp"));
    TCliPlugins plugins;
    const CliRun fromPlugin = RunTool({dir.File("p.vtp"), dir.File("from-plugin.bmp")}, plugins.Source());
    EXPECT_EQ(fromPlugin.code, 0) << fromPlugin.err;
    EXPECT_EQ(RunTool({dir.File("p.bmp"), dir.File("from-bitmap.bmp")}, plugins.Source()).code, 0);
    const auto made = test::ReadAll(dir.File("from-plugin.bmp"));
    // Two empty results would also compare equal, so this is ruled out first.
    EXPECT_FALSE(made.empty());
    EXPECT_EQ(made, test::ReadAll(dir.File("from-bitmap.bmp")));
    const CliRun without = RunTool({dir.File("p.vtp"), dir.File("none.bmp")}, {});
    EXPECT_EQ(without.code, 1) << "without plug-ins the tool reads bitmap files only";
    EXPECT_FALSE(without.err.empty());
}

// Photos, which the tool reads itself, load no plug-in, one by one or a folder at a time; the
// first picture that needs the plug-ins has them searched.
TEST_F(CliPlugins, ARunOfPhotosLoadsNoPluginAndThePluginsAreSearchedWhenAPictureNeedsThem) {
    Place("vlm_basic");
    test::ScratchDir dir;
    const TBitmap picture = test::RandomPicture(96, 64, 3);
    std::filesystem::create_directories(dir.File("photos"));
    for (const char* name : {"photos\\a.jpg", "photos\\b.jpg"}) {
        TFileStream jpeg(dir.File(name), fmCreate);
        WriteJpegRows(jpeg, 96, 64, [&](int row, uint8_t* to) { std::copy_n(picture.ScanLine(row), 96 * 3, to); });
    }
    test::WriteAll(dir.File("p.vtp"), Vtp(picture, VLM_SHAPE_BOTTOM_UP_24));
    TCliPlugins plugins;
    // Creating TCliPlugins has loaded nothing yet; without this starting point the zero after the
    // photos would prove little.
    ASSERT_EQ(SusiePlugins()->Count(), 0);
    const CliRun one = RunTool({dir.File("photos\\a.jpg"), dir.File("a.bmp")}, plugins.Source());
    EXPECT_EQ(one.code, 0) << one.err;
    const CliRun many = RunTool({"-q", "-j", "2", "--out-dir", dir.File("out"), dir.File("photos")}, plugins.Source());
    EXPECT_EQ(many.code, 0) << many.err;
    // The summary is printed even with -q.
    EXPECT_NE(many.out.find("2 pictures: 2 made"), std::string::npos) << many.out;
    EXPECT_EQ(SusiePlugins()->Count(), 0) << "no plug-in was loaded for photos";
    const CliRun fromPlugin = RunTool({dir.File("p.vtp"), dir.File("p.bmp")}, plugins.Source());
    EXPECT_EQ(fromPlugin.code, 0) << fromPlugin.err;
    EXPECT_GT(SusiePlugins()->Count(), 0) << "the picture of the plug-in's format had them searched";
}

// A broken bitmap file that no road reads: the tool says what the bitmap reader found, as the
// Linux build does, and not only that the format is unknown.
TEST_F(CliPlugins, ABrokenBitmapFileGivesTheBitmapReadersError) {
    Place("vlm_decline");
    test::ScratchDir dir;
    std::vector<uint8_t> file = test::FileImage(test::RandomPicture(60, 40));
    // The cut takes the last 100 bytes of the pixels and leaves the headers whole, so the reader
    // gets as far as comparing the size of the pixel data.
    file.resize(file.size() - 100);
    test::WriteAll(dir.File("cut.bmp"), file);
    TCliPlugins plugins;
    for (const char* option : {"", "--convert"}) {
        std::vector<std::string> args{dir.File("cut.bmp"), dir.File("out.bmp")};
        // The empty string stands for a plain mosaic run; passed on as it is, it would be one more
        // argument.
        if (*option) args.insert(args.begin(), option);
        const CliRun run = RunTool(args, plugins.Source());
        EXPECT_EQ(run.code, 1) << option;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the text.
        EXPECT_EQ(run.err.rfind("Bitmap image is truncated: the pixel data needs ", 0), 0u)
            << option << ": " << run.err;
    }
}

}  // namespace
}  // namespace velmira
