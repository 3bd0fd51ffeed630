// Many pictures at once: velmira-cli --out-dir DIR IN...
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "TestFiles.h"
#include "TestPictures.h"
#include "base/Classes.h"
#include "cli/Batch.h"
#include "cli/Cli.h"
#include "imagefile/ImageWriter.h"
#include "imagefile/PhotoSource.h"

namespace velmira {
namespace {

using test::FileImage;
using test::RandomPicture;
using test::ReadAll;
using test::ScratchDir;
using test::WriteAll;

struct TRun {
    int code;
    std::string out, err;
};

TRun Tool(std::vector<std::string> args, const TConsole& console = {}) {
    std::ostringstream out, err;
    const int code = RunCli(args, out, err, TReading::Auto, {}, console);
    return {code, out.str(), err.str()};
}

// The one-picture command's output for in, as a file's bytes.
std::vector<uint8_t> OnePicture(const std::string& in, const ScratchDir& dir, const std::string& extension = ".bmp") {
    const std::string out = dir.File("one" + extension);
    const TRun run = Tool({in, out});
    EXPECT_EQ(run.code, 0) << in << ": " << run.err;
    std::vector<uint8_t> bytes = ReadAll(out);
    std::filesystem::remove(out);
    return bytes;
}

const std::vector<uint8_t> kOld{'o', 'l', 'd'};

// A folder as a user has one: pictures, a damaged one, a text file, two pictures with one name
// in two formats where the build reads photos, a picture in a sub-folder.
struct TFolder {
    ScratchDir dir;
    std::string in = dir.File("in");
    std::string out = dir.File("out");
    TFolder() {
        std::filesystem::create_directories(in + "/sub");
        RandomPicture(40, 30, 1).SaveToFile(in + "/a.bmp");
        RandomPicture(31, 45, 2).SaveToFile(in + "/b.bmp");
        RandomPicture(20, 20, 3).SaveToFile(in + "/sub/c.bmp");
        std::vector<uint8_t> broken = FileImage(RandomPicture(50, 50, 4));
        broken.resize(broken.size() / 2);
        WriteAll(in + "/broken.bmp", broken);
        WriteAll(in + "/notes.txt", {'h', 'i', '\n'});
        if (ReadsPhotoFormat(TPhotoFormat::Png)) {
            const TBitmap picture = RandomPicture(36, 27, 5);
            TFileStream png(in + "/a.png", fmCreate);
            WritePngRows(png, 36, 27, [&](int row, uint8_t* to) { std::copy_n(picture.ScanLine(row), 36 * 3, to); });
        }
    }
    bool Photos() const { return ReadsPhotoFormat(TPhotoFormat::Png); }
};

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A failure's line names the picture once: a reader's message that names it stands alone, as
// the one-picture command prints it; others get the name in front.
TEST(CliBatch, AFailureNamesThePictureOnce) {
    if (!ReadsPhotoFormat(TPhotoFormat::Jpeg)) GTEST_SKIP() << "this build reads JPEG files through plug-ins";
    ScratchDir dir;
    std::filesystem::create_directories(dir.File("in"));
    const TBitmap picture = RandomPicture(64, 48, 9);
    {
        TFileStream jpeg(dir.File("in/cut.jpg"), fmCreate);
        WriteJpegRows(jpeg, 64, 48, [&](int row, uint8_t* to) { std::copy_n(picture.ScanLine(row), 64 * 3, to); });
    }
    std::vector<uint8_t> bytes = ReadAll(dir.File("in/cut.jpg"));
    bytes.resize(bytes.size() / 2);
    WriteAll(dir.File("in/cut.jpg"), bytes);
    const std::string in = dir.File("in/cut.jpg");
    const TRun one = Tool({in, dir.File("one.bmp")});
    ASSERT_EQ(one.code, 1);
    ASSERT_NE(one.err.find(in), std::string::npos) << one.err;
    const TRun run = Tool({"--out-dir", dir.File("out"), in});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, one.err) << "the folder run's line is the one-picture command's";
}

TEST(CliBatch, AFolderGivesEachPicturesMosaicAsTheOnePictureCommandWouldAndGoesOnPastAFailure) {
    TFolder f;
    std::filesystem::create_directories(f.out);
    WriteAll(f.out + "/b-mosaic.bmp", kOld);
    const TRun run = Tool({"--out-dir", f.out, f.in});
    EXPECT_EQ(run.code, 1) << "the damaged picture failed";
    EXPECT_NE(run.err.find("broken.bmp: Bitmap image is truncated"), std::string::npos) << run.err;
    // The two a's keep their extensions; b's output was there and stays; the text file and the
    // sub-folder are passed over.
    const std::vector<std::string> expected =
        f.Photos() ? std::vector<std::string>{"a.bmp-mosaic.bmp", "a.png-mosaic.bmp", "b-mosaic.bmp"}
                   : std::vector<std::string>{"a-mosaic.bmp", "b-mosaic.bmp"};
    EXPECT_EQ(Names(f.out), expected);
    EXPECT_EQ(ReadAll(f.out + "/b-mosaic.bmp"), kOld);
    if (f.Photos()) {
        EXPECT_EQ(ReadAll(f.out + "/a.bmp-mosaic.bmp"), OnePicture(f.in + "/a.bmp", f.dir));
        EXPECT_EQ(ReadAll(f.out + "/a.png-mosaic.bmp"), OnePicture(f.in + "/a.png", f.dir));
    } else {
        EXPECT_EQ(ReadAll(f.out + "/a-mosaic.bmp"), OnePicture(f.in + "/a.bmp", f.dir));
    }
    const int pictures = f.Photos() ? 4 : 3;
    // Not a terminal: a line a picture as it finishes, then the summary.
    std::istringstream lines(run.out);
    std::string line;
    int progress = 0;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.find("/" + std::to_string(pictures) + " ") != std::string::npos) ++progress;
        last = line;
    }
    EXPECT_EQ(progress, pictures) << run.out;
    EXPECT_NE(run.out.find("b.bmp: skipped, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("b-mosaic.bmp exists"), std::string::npos) << run.out;
    EXPECT_EQ(last, std::to_string(pictures) + " pictures: " + std::to_string(pictures - 2) +
                        " made, 1 failed, 1 skipped; 1 other file passed over");
}

TEST(CliBatch, OverwriteReplacesOutputsAndQuietPrintsOnlyFailuresAndTheSummary) {
    TFolder f;
    std::filesystem::create_directories(f.out);
    WriteAll(f.out + "/b-mosaic.bmp", kOld);
    const TRun run = Tool({"-q", "--overwrite", "--out-dir", f.out, f.in});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(ReadAll(f.out + "/b-mosaic.bmp"), OnePicture(f.in + "/b.bmp", f.dir));
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(CliBatch, OneWorkerAndFourGiveTheSameFiles) {
    TFolder f;
    std::filesystem::remove(f.in + "/broken.bmp");
    for (int i = 0; i < 6; ++i) RandomPicture(30 + i, 20 + 3 * i, 10 + i).SaveToFile(f.in + "/p" + std::to_string(i) + ".bmp");
    const std::string format = "png", extension = ".png";
    const TRun one = Tool({"-j", "1", "--format", format, "--out-dir", f.dir.File("one"), f.in});
    const TRun four = Tool({"-j4", "--format=" + format, "--out-dir", f.dir.File("four"), f.in});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(four.code, 0) << four.err;
    const std::vector<std::string> names = Names(f.dir.File("one"));
    EXPECT_EQ(names, Names(f.dir.File("four")));
    EXPECT_EQ(names.size(), f.Photos() ? 9u : 8u);
    for (const std::string& name : names) {
        EXPECT_EQ(name.substr(name.size() - 11), "-mosaic" + extension);
        EXPECT_EQ(ReadAll(f.dir.File("one") + "/" + name), ReadAll(f.dir.File("four") + "/" + name)) << name;
    }
    EXPECT_EQ(ReadAll(f.dir.File("one") + "/p3-mosaic" + extension), OnePicture(f.in + "/p3.bmp", f.dir, extension));
}

TEST(CliBatch, AnOutputIsNeverOneOfTheInputs) {
    ScratchDir dir;
    RandomPicture(40, 30, 1).SaveToFile(dir.File("x.bmp"));
    RandomPicture(30, 40, 2).SaveToFile(dir.File("x-mosaic.bmp"));
    const std::vector<uint8_t> input = ReadAll(dir.File("x-mosaic.bmp"));
    // Into the inputs' own folder, named through another path to it.
    const TRun run = Tool({"--overwrite", "--out-dir", dir.Path() + "/./", dir.File("x.bmp"), dir.File("x-mosaic.bmp")});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("is one of the inputs"), std::string::npos) << run.err;
    EXPECT_EQ(ReadAll(dir.File("x-mosaic.bmp")), input);
}

TEST(CliBatch, OneFileReachedThroughManyNamesIsMadeOnce) {
    ScratchDir dir;
    std::filesystem::create_directories(dir.File("in"));
    RandomPicture(40, 30, 1).SaveToFile(dir.File("in/a.bmp"));
    RandomPicture(30, 40, 2).SaveToFile(dir.File("in/c.bmp"));
    // A second name of a.bmp in its folder, where the system makes hard links.
    std::error_code error;
    std::filesystem::create_hard_link(dir.File("in/a.bmp"), dir.File("in/b.bmp"), error);
    const TRun run = Tool({"--out-dir", dir.File("out"), dir.File("in/a.bmp"), dir.Path() + "/./in/a.bmp",
                           dir.File("in"), dir.File("in/c.bmp")});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Names(dir.File("out")), (std::vector<std::string>{"a-mosaic.bmp", "c-mosaic.bmp"}));
    EXPECT_NE(run.out.find("2 pictures: 2 made, 0 failed, 0 skipped"), std::string::npos) << run.out;
}

// Inputs whose names the system takes for one each get an output of their own, the later ones
// told apart by a counter in the inputs' order, with one worker or more, and again when the run is
// repeated.
TEST(CliBatch, InputsOfOneNameEachGetAnOutputOfTheirOwn) {
    ScratchDir dir;
    for (const char* folder : {"d1", "d2", "d3"}) std::filesystem::create_directories(dir.File(folder));
    RandomPicture(40, 30, 1).SaveToFile(dir.File("d1/a.bmp"));
    RandomPicture(31, 45, 2).SaveToFile(dir.File("d2/a.bmp"));
    RandomPicture(20, 20, 3).SaveToFile(dir.File("d3/A.bmp"));
#if defined(_WIN32) || defined(__APPLE__)
    const std::string upper = "A.bmp-mosaic-3.bmp";  // names that differ in case only are one
#else
    const std::string upper = "A-mosaic.bmp";
#endif
    const std::vector<std::pair<std::string, std::string>> made = {
        {dir.File("d1/a.bmp"), "a.bmp-mosaic.bmp"}, {dir.File("d2/a.bmp"), "a.bmp-mosaic-2.bmp"}, {dir.File("d3/A.bmp"), upper}};
    std::vector<std::string> expected;
    for (const auto& [in, name] : made) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    const std::vector<std::vector<std::string>> options = {{"-j", "1"}, {"-j", "2"}, {"--overwrite", "-j", "2"}};
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string out = dir.File("out" + std::to_string(i));
        std::vector<std::string> args = options[i];
        for (const std::string& arg : {std::string("--out-dir"), out, dir.File("d1"), dir.File("d2"), dir.File("d3")})
            args.push_back(arg);
        const TRun run = Tool(args);
        EXPECT_EQ(run.code, 0) << options[i][0] << ": " << run.err;
        EXPECT_NE(run.out.find("3 pictures: 3 made, 0 failed, 0 skipped"), std::string::npos) << run.out;
        EXPECT_EQ(Names(out), expected) << options[i][0];
        for (const auto& [in, name] : made) EXPECT_EQ(ReadAll(out + "/" + name), OnePicture(in, dir)) << name;
        // The same run again finds the outputs it made: each skipped, or replaced with --overwrite.
        const TRun again = Tool(args);
        EXPECT_EQ(again.code, 0) << again.err;
        const bool overwrite = options[i][0] == "--overwrite";
        EXPECT_NE(again.out.find(overwrite ? "3 pictures: 3 made, 0 failed, 0 skipped" : "3 pictures: 0 made, 0 failed, 3 skipped"),
                  std::string::npos)
            << again.out;
        EXPECT_EQ(Names(out), expected);
    }
}

// The output folder among the inputs: the files there named as this run names its outputs are
// mosaics of an earlier run and are passed over, so that a run repeated skips what the first made
// and fails nothing, and no mosaic of a mosaic is made. Named like an output elsewhere, a picture
// is an input as any other.
TEST(CliBatch, TheOutputFolderAsAnInputGivesNoMosaicOfAMosaic) {
    ScratchDir dir;
    const std::string same = dir.File("same");
    std::filesystem::create_directories(same);
    std::filesystem::create_directories(dir.File("other"));
    RandomPicture(40, 30, 1).SaveToFile(same + "/x.bmp");
    RandomPicture(31, 45, 2).SaveToFile(same + "/y.bmp");
    RandomPicture(20, 25, 3).SaveToFile(dir.File("other/q-mosaic.bmp"));
    const TRun first = Tool({"--out-dir", same, same, dir.File("other")});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.out.find("3 pictures: 3 made, 0 failed, 0 skipped\n"), std::string::npos) << first.out;
    // What a run that met a clash leaves: a mosaic with a counter.
    std::filesystem::copy_file(same + "/y-mosaic.bmp", same + "/z.bmp-mosaic-2.bmp");
    const std::vector<std::string> names = {"q-mosaic-mosaic.bmp", "x-mosaic.bmp", "x.bmp", "y-mosaic.bmp", "y.bmp",
                                            "z.bmp-mosaic-2.bmp"};
    EXPECT_EQ(Names(same), names);
    const std::vector<uint8_t> x = OnePicture(same + "/x.bmp", dir);
    EXPECT_EQ(ReadAll(same + "/x-mosaic.bmp"), x);
    std::vector<std::string> everyFile;  // as a shell gives same/*
    for (const std::string& name : names) everyFile.push_back(same + "/" + name);
    const struct {
        std::vector<std::string> args;
        bool everyFile;  // the folder's files named one by one after args
        std::string summary;
    } runs[] = {
        {{"--out-dir", same, same}, false,
         "2 pictures: 0 made, 0 failed, 2 skipped; 4 mosaics already in the output folder passed over"},
        {{"--out-dir", same + "/./", same, dir.File("other")}, false,
         "3 pictures: 0 made, 0 failed, 3 skipped; 4 mosaics already in the output folder passed over"},
        {{"-j", "1", "--out-dir", same}, true,
         "2 pictures: 0 made, 0 failed, 2 skipped; 4 mosaics already in the output folder passed over"},
        {{"--overwrite", "--out-dir", same, same, dir.File("other")}, false,
         "3 pictures: 3 made, 0 failed, 0 skipped; 4 mosaics already in the output folder passed over"},
    };
    for (const auto& run : runs) {
        std::vector<std::string> args = run.args;
        if (run.everyFile) args.insert(args.end(), everyFile.begin(), everyFile.end());
        const TRun again = Tool(args);
        EXPECT_EQ(again.code, 0) << run.summary << ": " << again.err;
        EXPECT_NE(again.out.find(run.summary + "\n"), std::string::npos) << again.out;
        EXPECT_EQ(Names(same), names);
        EXPECT_EQ(ReadAll(same + "/x-mosaic.bmp"), x);
    }
}

#ifndef _WIN32
// The line of err that names file, or nothing.
std::string LineAbout(const std::string& err, const std::string& file) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find(file) != std::string::npos) return line;
    return {};
}

// A picture in a folder that cannot be opened is a failure with the system's reason, the one it
// gives when named, not a file passed over. A file without read permission shows it to a user
// other than root; a link to a file of the system that nobody may read, to root too.
TEST(CliBatch, AFileInAFolderThatCannotBeOpenedFailsAsWhenNamed) {
    std::vector<std::pair<std::string, std::function<void(const std::string& file)>>> ways;
    if (geteuid() != 0)
        ways.push_back({"without read permission", [](const std::string& file) {
                            RandomPicture(40, 30, 9).SaveToFile(file);
                            std::filesystem::permissions(file, std::filesystem::perms::none);
                        }});
    for (const char* writeOnly : {"/proc/sys/vm/compact_memory", "/proc/sys/vm/drop_caches", "/proc/sys/net/ipv4/route/flush"}) {
        const int handle = ::open(writeOnly, O_RDONLY);
        if (handle >= 0) ::close(handle);
        if (handle < 0 && errno == EACCES && std::filesystem::is_regular_file(writeOnly)) {
            ways.push_back({std::string("a link to ") + writeOnly,
                            [=](const std::string& file) { std::filesystem::create_symlink(writeOnly, file); }});
            break;
        }
    }
    if (ways.empty()) GTEST_SKIP() << "no file here that this user cannot read";
    for (const auto& [how, make] : ways) {
        ScratchDir dir;
        std::filesystem::create_directories(dir.File("in"));
        RandomPicture(40, 30, 1).SaveToFile(dir.File("in/a.bmp"));
        const std::string secret = dir.File("in/secret.png");
        make(secret);
        const TRun folder = Tool({"--out-dir", dir.File("out"), dir.File("in")});
        EXPECT_EQ(folder.code, 1) << how;
        EXPECT_NE(folder.out.find("2 pictures: 1 made, 1 failed, 0 skipped\n"), std::string::npos) << how << ": " << folder.out;
        const TRun named = Tool({"--out-dir", dir.File("out2"), secret});
        EXPECT_EQ(named.code, 1) << how;
        const std::string line = LineAbout(named.err, secret);
        EXPECT_NE(line.find(std::strerror(EACCES)), std::string::npos) << how << ": " << named.err;
        EXPECT_EQ(LineAbout(folder.err, secret), line) << how << ": " << folder.err;
        EXPECT_EQ(Names(dir.File("out")), std::vector<std::string>{"a-mosaic.bmp"}) << how;
    }
}
#endif

TEST(CliBatch, AWrongCommandLineIsRefusedBeforeAnyWork) {
    ScratchDir dir;
    RandomPicture(40, 30).SaveToFile(dir.File("x.bmp"));
    const std::string out = dir.File("out");
    const std::vector<std::vector<std::string>> wrong = {
        {"--out-dir", out},                                  // no inputs
        {"--out-dir", out, "--format", "gif", dir.File("x.bmp")},
        {"--out-dir", out, "-j", "0", dir.File("x.bmp")},
        {"--out-dir", out, "-j", "many", dir.File("x.bmp")},
        {"--out-dir", out, "--convert", dir.File("x.bmp")},
        {"--overwrite", dir.File("x.bmp"), dir.File("y.bmp")},  // a one-picture run
        {"-j", "2", dir.File("x.bmp"), dir.File("y.bmp")},
    };
    for (const auto& args : wrong) {
        const TRun run = Tool(args);
        EXPECT_EQ(run.code, 2) << args.size() << " " << args.back() << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(dir.File("y.bmp")));
    }
}

TEST(CliBatch, InputsWithoutAPictureFail) {
    ScratchDir dir;
    std::filesystem::create_directories(dir.File("empty"));
    WriteAll(dir.File("empty/readme.txt"), {'x'});
    const TRun run = Tool({"--out-dir", dir.File("out"), dir.File("empty")});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("0 pictures: 0 made, 0 failed, 0 skipped; 1 other file passed over"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("No pictures"), std::string::npos) << run.err;
    const TRun missing = Tool({"--out-dir", dir.File("out"), dir.File("nothing-here.jpg")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("no such file or folder"), std::string::npos) << missing.err;
}

TEST(CliBatch, AStopAskedForBeforeTheFirstPictureMakesNothingAndEndsWith130) {
    TFolder f;
    std::atomic<bool> stop{false};
    TConsole console;
    console.Stop = &stop;
    console.CatchStop = [&] { stop = true; };  // Ctrl+C as soon as the tool listens for it
    const TRun run = Tool({"--out-dir", f.out, f.in}, console);
    EXPECT_EQ(run.code, 130);
    EXPECT_TRUE(Names(f.out).empty()) << "no output, not even a temporary file";
    EXPECT_NE(run.out.find("Stopped: 0 of"), std::string::npos) << run.out;
}

// A stop says how many mosaics were made and ends with 130 only when it left pictures unmade; one
// that comes once the last picture is done changes nothing: the run ends as any other. The
// mosaics here are stand-ins, copies of the pictures, so that the stop comes exactly as the
// picture stopAfter is finished.
TEST(CliBatch, AStopAfterTheLastPictureIsAnOrdinaryEnd) {
    const struct {
        size_t stopAfter;
        int code;
        std::string summary;
    } cases[] = {
        {1, 130, "Stopped: 1 of 3 mosaics made, 0 failed, 0 skipped\n"},
        {2, 130, "Stopped: 2 of 3 mosaics made, 0 failed, 0 skipped\n"},
        {3, 0, "3 pictures: 3 made, 0 failed, 0 skipped\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        std::filesystem::create_directories(dir.File("in"));
        for (int i = 0; i < 3; ++i) RandomPicture(20, 20, i + 1).SaveToFile(dir.File("in/p" + std::to_string(i) + ".bmp"));
        std::atomic<bool> stop{false};
        TConsole console;
        console.Stop = &stop;
        TBatchJob job;
        job.Inputs = {dir.File("in")};
        job.OutDir = dir.File("out");
        job.Extension = ".bmp";
        size_t made = 0;
        const TMakeMosaic make = [&](const std::string& in, const std::string& out, TStopFlag) {
            WriteAll(out, ReadAll(in));
            if (++made == c.stopAfter) stop = true;
        };
        std::ostringstream out, err;
        EXPECT_EQ(RunBatch(job, make, out, err, console), c.code) << c.summary;
        EXPECT_EQ(out.str().substr(out.str().rfind('\n', out.str().size() - 2) + 1), c.summary) << out.str();
        EXPECT_EQ(Names(dir.File("out")).size(), c.stopAfter);
    }
}

TEST(CliBatch, OnATerminalOneStatusLineIsRewrittenInPlace) {
    TFolder f;
    std::filesystem::remove(f.in + "/broken.bmp");
    TConsole console;
    console.Terminal = true;
    const TRun run = Tool({"-j", "1", "--out-dir", f.out, f.in}, console);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "only the summary ends a line";
    const int pictures = f.Photos() ? 3 : 2;
    EXPECT_NE(run.out.find("\r" + std::to_string(pictures) + "/" + std::to_string(pictures) + " done, 0 failed, 0 skipped: "),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace velmira
