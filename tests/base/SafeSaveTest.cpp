#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "base/SafeSave.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#endif

namespace velmira {
namespace {

using test::ReadAll;
using test::ScratchDir;
using test::WriteAll;

// UTF-16 code units of UTF-8 text: what the wide file functions count.
size_t Units(const std::string& text) { return Utf8ToUtf16(text).size(); }

std::string FolderOf(const std::string& fileName) {
    return fileName.substr(0, fileName.find_last_of("\\/:") + 1);
}

struct TTemporaryCase {
    const char* what;
    std::string fileName;
};

TEST(SaveFileSafely, TheTemporaryNameIsBesideTheChosenOneAndNoLonger) {
    const TTemporaryCase cases[] = {
        {"a plain name", "C:\\pics\\cat-mosaic.bmp"},
        {"a name of one letter", "C:\\pics\\a"},
        {"a name of 250 letters, near the limit of one part of a path", "/tmp/" + std::string(250, 'n')},
        {"a name in Japanese: fewer characters than bytes", "C:\\写真\\モザイク.bmp"},
        {"a name outside the Basic Multilingual Plane", "pics/\xF0\x9F\x90\xB1.bmp"},
        {"no folder", "out.bmp"},
    };
    for (const TTemporaryCase& c : cases) {
        std::set<std::string> seen;
        for (int i = 0; i < 20; ++i) {
            const std::string temporary = TemporaryNameFor(c.fileName);
            EXPECT_EQ(FolderOf(temporary), FolderOf(c.fileName)) << c.what << ": " << temporary;
            EXPECT_LE(Units(temporary), Units(c.fileName)) << c.what << ": " << temporary;
            EXPECT_NE(temporary, c.fileName) << c.what;
            seen.insert(temporary);
        }
        EXPECT_GT(seen.size(), 1u) << c.what << ": the names differ from call to call";
    }
}

TEST(SaveFileSafely, SavesANameWhoseLastPartIsNearTheLimit) {
    ScratchDir dir;
    const std::string target = dir.File(std::string(250, 'n') + ".bmp");  // 254 characters
    SaveFileSafely(target, [](TStream& s) { s.WriteBuffer("new", 3); });
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(dir.Names().size(), 1u);
}

TEST(SaveFileSafely, AFailedCreationNamesTheChosenFileWithTheSystemsReason) {
    ScratchDir dir;
    const std::string target = dir.File("missing") + "/" + "out.bmp";
    try {
        SaveFileSafely(target, [](TStream& s) { s.WriteBuffer("new", 3); });
        FAIL() << "saved into a folder that does not exist";
    } catch (const EFCreateError& e) {
        const std::string named = "Cannot create file \"" + target + "\". ";
        EXPECT_EQ(e.Message().rfind(named, 0), 0u) << e.Message();
        EXPECT_GT(e.Message().size(), named.size() + 2) << "the system's reason follows: " << e.Message();
    }
    EXPECT_EQ(dir.Names().size(), 0u);
}

#ifndef _WIN32
// A write the system refuses (here past a file size limit) names the chosen file and the reason.
TEST(SaveFileSafely, AFailedWriteNamesTheChosenFileWithTheSystemsReason) {
    ScratchDir dir;
    const std::string target = dir.File("target.bin");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1000;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        SaveFileSafely(target, [](TStream& s) {
            const std::vector<char> bytes(4000, 'x');
            s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        });
    } catch (const EWriteError& e) {
        message = e.Message();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message, "Cannot write file \"" + target + "\". " + std::strerror(EFBIG));
    EXPECT_EQ(dir.Names().size(), 0u) << "no temporary file left";
}
#endif

TEST(SaveFileSafely, NeverTakesTheNameOfAnotherFile) {
    // Every name of one character but the chosen one is taken: no temporary file can be made,
    // and none of the others is touched.
    ScratchDir dir;
    std::vector<std::string> others;
    for (char c : std::string("0123456789acdefghijklmnopqrstuvwxyz")) others.push_back(std::string(1, c));
    for (const std::string& name : others) WriteAll(dir.File(name), {'o', 'l', 'd'});
    EXPECT_THROW(SaveFileSafely(dir.File("b"), [](TStream& s) { s.WriteBuffer("new", 3); }), EFCreateError);
    for (const std::string& name : others) EXPECT_EQ(ReadAll(dir.File(name)), (std::vector<uint8_t>{'o', 'l', 'd'})) << name;
    EXPECT_EQ(dir.Names().size(), others.size()) << "no file named b";
}

TEST(SaveFileSafely, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    ScratchDir dir;
    const std::string target = dir.File("target.bin");
    WriteAll(target, {1, 2, 3});
    EXPECT_THROW(SaveFileSafely(target,
                                [](TStream& s) {
                                    s.WriteBuffer("partial", 7);
                                    throw EWriteError("disk full");
                                }),
                 EWriteError);
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(dir.Names().size(), 1u);
    SaveFileSafely(target, [](TStream& s) { s.WriteBuffer("new", 3); });
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(dir.Names().size(), 1u);
}

}  // namespace
}  // namespace velmira
