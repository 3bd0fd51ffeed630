/*
 * Checks that a save goes to a temporary file beside the chosen one, which takes the chosen name
 * only after the content is written, flushed and closed. The tests pass a callback that fills the
 * stream, then look at the target's bytes, the exception's message and the number of files left in
 * a scratch folder. One group swaps in its own flush and close steps and logs what they saw
 * through a shared pointer. The POSIX tests add permissions, symbolic links and a write stopped by
 * the system.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "base/SafeSave.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Keeps the last separator in the result, so "pics/a" gives "pics/". Without a separator
// find_last_of returns npos, which wraps to 0 when 1 is added, and the folder is empty.
std::string FolderOf(const std::string& fileName) {
    return fileName.substr(0, fileName.find_last_of("\\/:") + 1);
}

// One chosen name for which temporary names are made; what labels it in failure messages.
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
        // Several calls for one name are needed to see that the names vary; a single repeat among
        // the 20 is allowed.
        for (int i = 0; i < 20; ++i) {
            const std::string temporary = TemporaryNameFor(c.fileName);
            EXPECT_EQ(FolderOf(temporary), FolderOf(c.fileName)) << c.what << ": " << temporary;
            // Length is compared in UTF-16 units, not bytes, because a Japanese character takes
            // three bytes in UTF-8 but one unit here. For the name "a" the temporary one may have
            // one unit too, and must still differ.
            EXPECT_LE(Units(temporary), Units(c.fileName)) << c.what << ": " << temporary;
            EXPECT_NE(temporary, c.fileName) << c.what;
            seen.insert(temporary);
        }
        EXPECT_GT(seen.size(), 1u) << c.what << ": the names differ from call to call";
    }
}

TEST(SaveFileSafely, SavesANameWhoseLastPartIsNearTheLimit) {
    ScratchDir dir;
    // File systems commonly stop at 255 for one part of a path, so a temporary name made by adding
    // even a short suffix to these 254 characters could not be created.
    const std::string target = dir.File(std::string(250, 'n') + ".bmp");  // 254 characters
    SaveFileSafely(target, [](TStream& s) { s.WriteBuffer("new", 3); });
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(dir.Names().size(), 1u);
}

TEST(SaveFileSafely, AFailedCreationNamesTheChosenFileWithTheSystemsReason) {
    ScratchDir dir;
    // The folder "missing" is never made, so creating any file in it fails, the temporary one
    // included.
    const std::string target = dir.File("missing") + "/" + "out.bmp";
    try {
        SaveFileSafely(target, [](TStream& s) { s.WriteBuffer("new", 3); });
        FAIL() << "saved into a folder that does not exist";
    } catch (const EFCreateError& e) {
        const std::string named = "Cannot create file \"" + target + "\". ";
        // The message must speak of the name the user chose, not of the temporary one. Finding
        // this text with rfind at position 0 means the message starts with it.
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
    // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
    // again afterwards.
    small.rlim_cur = 1000;
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG instead, which is the reason expected below.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        SaveFileSafely(target, [](TStream& s) {
            // 4000 bytes against a limit of 1000, so the content cannot be written in full.
            const std::vector<char> bytes(4000, 'x');
            s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        });
    } catch (const EWriteError& e) {
        message = e.Message();
    }
    // The limit and the signal handler belong to the whole process, so both are put back before
    // the checks, which may print, and before other tests write files. The message is kept in a
    // variable for that reason.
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
    // The 35 digits and small letters other than b. A temporary name no longer than "b" has one
    // character too, so it runs into these files.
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
                                    // The callback fails after some bytes have gone out, and its
                                    // own exception type must reach the caller while the
                                    // unfinished content is dropped.
                                    throw EWriteError("disk full");
                                }),
                 EWriteError);
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(dir.Names().size(), 1u);
    // A failed save leaves nothing behind that would hinder the next one to the same name.
    SaveFileSafely(target, [](TStream& s) { s.WriteBuffer("new", 3); });
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(dir.Names().size(), 1u);
}

// ---- Finishing the temporary file ----

// What the finishing steps saw: the steps run on the temporary file, in order, while the chosen
// file is still the old one.
struct TFinishLog {
    std::string target;
    std::vector<std::string> steps;
    std::vector<std::vector<uint8_t>> targetSeen;
    // Starts true and is turned false by Record when a step is handed the chosen file itself.
    bool onTemporary = true;
};
// The steps in the cases capture nothing, so they find the log of the running case here. It is set
// before the save and cleared after it, because the log is a local of the loop body; Record must
// not run while it is null.
TFinishLog* gLog = nullptr;

// Reads the chosen file at the moment of the step, which shows whether it has been replaced too
// early. The steps call it before they flush or close, so the log holds even a step that then
// reports a failure.
void Record(const char* step, TFileStream& file) {
    gLog->steps.push_back(step);
    gLog->targetSeen.push_back(ReadAll(gLog->target));
    if (file.FileName() == gLog->target) gLog->onTemporary = false;
}

struct TFinishCase {
    const char* what;
    // A step returns a text: one such as "Flush refused" makes the save fail with that text as the
    // reason. The comma in the cases runs Record first and returns the value of the last
    // expression.
    safe_save_detail::TFinishSteps steps;
    // A refused flush ends the finishing, so "close" is missing from that case's list: the
    // replaced close step is not called.
    std::vector<std::string> expectedSteps;
    const char* reason;  // the message's reason; null: the save succeeds
};

TEST(SaveFileSafely, TheTemporaryFileIsFlushedAndClosedBeforeItReplacesTheOldOneAndAFailureOfEitherFailsTheSave) {
    // The third case really closes the file and then reports a refusal, so the test covers a close
    // whose error comes only from its result.
    const TFinishCase cases[] = {
        {"both succeed",
         {[](TFileStream& f) { return Record("flush", f), f.FlushToDisk(); },
          [](TFileStream& f) { return Record("close", f), f.Close(); }},
         {"flush", "close"},
         nullptr},
        {"the flush fails: the file may not be on the disk",
         {[](TFileStream& f) { return Record("flush", f), std::string("Flush refused"); },
          [](TFileStream& f) { return Record("close", f), f.Close(); }},
         {"flush"},
         "Flush refused"},
        {"the close fails: data the system could not write after all",
         {[](TFileStream& f) { return Record("flush", f), f.FlushToDisk(); },
          [](TFileStream& f) { return Record("close", f), f.Close(), std::string("Close refused"); }},
         {"flush", "close"},
         "Close refused"},
    };
    for (const TFinishCase& c : cases) {
        ScratchDir dir;
        TFinishLog log;
        log.target = dir.File("target.bin");
        gLog = &log;
        WriteAll(log.target, {1, 2, 3});
        std::string message;
        try {
            safe_save_detail::SaveFileSafely(log.target, [](TStream& s) { s.WriteBuffer("new", 3); }, c.steps);
        } catch (const EWriteError& e) {
            message = e.Message();
        }
        // Cleared before log goes out of scope at the end of this round.
        gLog = nullptr;
        EXPECT_EQ(log.steps, c.expectedSteps) << c.what;
        EXPECT_TRUE(log.onTemporary) << c.what;
        for (const auto& seen : log.targetSeen)
            EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3})) << c.what << ": the old file is still there";
        // On failure the old bytes 1, 2, 3 must survive; on success the message stays empty and
        // the new bytes are in place.
        if (c.reason) {
            EXPECT_EQ(message, "Cannot write file \"" + log.target + "\". " + c.reason) << c.what;
            EXPECT_EQ(ReadAll(log.target), (std::vector<uint8_t>{1, 2, 3})) << c.what;
        } else {
            EXPECT_EQ(message, "") << c.what;
            EXPECT_EQ(ReadAll(log.target), (std::vector<uint8_t>{'n', 'e', 'w'})) << c.what;
        }
        // One name, the target's, whether the save succeeded or failed.
        EXPECT_EQ(dir.Names().size(), 1u) << c.what << ": no temporary file left";
    }
}

#ifndef _WIN32
// The mask 07777 drops the file type bits and keeps the permissions with the set-id and sticky
// bits, so the result compares directly with a mode such as 0640.
mode_t ModeOf(const std::string& fileName) {
    struct stat st {};
    EXPECT_EQ(::stat(fileName.c_str(), &st), 0) << fileName;
    return st.st_mode & 07777;
}

TEST(SaveFileSafely, TheNewFileKeepsTheOldOnesPermissions) {
    // The mask can be read only by setting another one, so the second call puts the old one
    // straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // With a usual mask of 022 a new file would get 0644, which none of these modes equals, so a
    // mode that is not carried over shows. 0444 also checks that a file without write permission
    // is still replaced.
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}, mode_t{0755}}) {
        ScratchDir dir;
        const std::string target = dir.File("target.bin");
        WriteAll(target, {1, 2, 3});
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        SaveFileSafely(target, [](TStream& s) { s.WriteBuffer("new", 3); });
        EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'n', 'e', 'w'})) << std::oct << mode;
        EXPECT_EQ(ModeOf(target), mode) << std::oct << mode;
    }
    ScratchDir dir;
    const std::string fresh = dir.File("fresh.bin");
    SaveFileSafely(fresh, [](TStream& s) { s.WriteBuffer("new", 3); });
    // With a mask of 022 this is 0644.
    EXPECT_EQ(ModeOf(fresh), 0666 & ~mask) << "a new file as the user's file-creation mask says";
}

struct TLinkCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it holds
    std::string chosen;                                       // the name saved to
    std::string replaced;                                     // the file that gets the content
};

TEST(SaveFileSafely, ASymbolicLinkAsTheChosenNameHasItsTargetReplacedAndStays) {
    const TLinkCase cases[] = {
        {"a link to a file beside it", {{"link.bin", "real.bin"}}, "link.bin", "real.bin"},
        {"a link to a file in another folder, by a relative path", {{"link.bin", "sub/real.bin"}}, "link.bin",
         "sub/real.bin"},
        {"a chain of two links", {{"first.bin", "second.bin"}, {"second.bin", "sub/real.bin"}}, "first.bin",
         "sub/real.bin"},
        {"a link in a folder to a file in its parent", {{"sub/link.bin", "../real.bin"}}, "sub/link.bin",
         "real.bin"},
        {"a link whose target does not exist yet", {{"link.bin", "sub/new.bin"}}, "link.bin", "sub/new.bin"},
    };
    for (const TLinkCase& c : cases) {
        ScratchDir dir;
        ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0777), 0);
        // Both files exist in every case, so the one that should not be replaced can be checked
        // for its old bytes.
        WriteAll(dir.File("real.bin"), {1, 2, 3});
        WriteAll(dir.File("sub/real.bin"), {1, 2, 3});
        // The held text is stored as it stands and is resolved from the link's own folder:
        // "../real.bin" in sub means the file one level up.
        for (const auto& [name, holds] : c.links) ASSERT_EQ(::symlink(holds.c_str(), dir.File(name).c_str()), 0);
        SaveFileSafely(dir.File(c.chosen), [](TStream& s) { s.WriteBuffer("new", 3); });
        EXPECT_EQ(ReadAll(dir.File(c.replaced)), (std::vector<uint8_t>{'n', 'e', 'w'})) << c.what;
        for (const auto& [name, holds] : c.links) {
            struct stat st {};
            // lstat describes the link itself; stat would follow it and report the file behind it.
            ASSERT_EQ(::lstat(dir.File(name).c_str(), &st), 0) << c.what;
            ASSERT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": " << name << " is still a link";
            char buffer[256] = {};
            // readlink writes no terminating zero and returns the number of bytes, which sets the
            // string's length.
            EXPECT_EQ(std::string(buffer, ::readlink(dir.File(name).c_str(), buffer, sizeof buffer - 1)), holds)
                << c.what;
        }
        // When sub/new.bin is the file made, both of these must keep 1, 2, 3; otherwise only the
        // one not replaced.
        for (const char* other : {"real.bin", "sub/real.bin"})
            if (dir.File(other) != dir.File(c.replaced))
                EXPECT_EQ(ReadAll(dir.File(other)), (std::vector<uint8_t>{1, 2, 3})) << c.what << ": " << other;
        // The temporary names of these files start with a tilde.
        for (const std::string& folder : {dir.Path(), dir.File("sub")})
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                EXPECT_NE(entry.path().filename().string()[0], '~') << c.what << ": a temporary file is left";
    }
}

TEST(SaveFileSafely, ALoopOfLinksFailsNamingTheChosenFile) {
    ScratchDir dir;
    // Neither name leads to a file: a.bin points to b.bin and that one back to a.bin.
    ASSERT_EQ(::symlink("b.bin", dir.File("a.bin").c_str()), 0);
    ASSERT_EQ(::symlink("a.bin", dir.File("b.bin").c_str()), 0);
    try {
        SaveFileSafely(dir.File("a.bin"), [](TStream& s) { s.WriteBuffer("new", 3); });
        FAIL() << "saved through a loop of links";
    } catch (const EFCreateError& e) {
        // The name in the message is the one passed in, not the link where following stopped.
        EXPECT_EQ(e.Message(), "Cannot create file \"" + dir.File("a.bin") + "\". " + std::strerror(ELOOP));
    }
    // Just the two links remain.
    EXPECT_EQ(dir.Names().size(), 2u);
}
#endif

}  // namespace
}  // namespace velmira
