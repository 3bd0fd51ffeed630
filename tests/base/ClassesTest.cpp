/*
 * Exercises the list, string list and stream classes through their public calls, checking results,
 * exception types and, for some failures, the message text. The stream tests depend on the
 * position that reads and writes share: a transfer moves it, so the order of calls decides what
 * the next one sees. File tests use a scratch folder or a process file of the system.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "TestFiles.h"
#include "base/Classes.h"

namespace velmira {
namespace {

TEST(TList, BadIndexesRaiseBeforeAnythingChanges) {
    TList<int> list;
    list.Add(10);
    list.Add(20);
    EXPECT_THROW(list.Get(2), EListError);
    EXPECT_THROW(list.Get(-1), EListError);
    EXPECT_THROW(list.Insert(3, 5), EListError);
    EXPECT_THROW(list.Delete(2), EListError);
    // Index 0 is valid and 2 is not, so both must be checked before either item moves; the values
    // read below prove it.
    EXPECT_THROW(list.Exchange(0, 2), EListError);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Get(0), 10);
    EXPECT_EQ(list.Get(1), 20);
    try {
        list.Get(7);
        FAIL() << "read past the end";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (7)");
    }
}

TEST(TList, InsertExchangeIndexOfDelete) {
    TList<int> list;
    list.Add(1);
    list.Insert(0, 0);
    list.Insert(2, 2);  // at Count: appends
    // The inserts gave 0, 1, 2; swapping the ends gives 2, 1, 0, so the item 1 stays at index 1.
    list.Exchange(0, 2);
    EXPECT_EQ(list.Get(0), 2);
    EXPECT_EQ(list.Get(2), 0);
    EXPECT_EQ(list.IndexOf(1), 1);
    EXPECT_EQ(list.IndexOf(9), -1);
    EXPECT_EQ(list.Extract(1), 1);
    EXPECT_EQ(list.Count(), 2);
}

TEST(TStringList, HoldsTextsInOrder) {
    TStringList list;
    list.Add("*.jpg");
    list.Add("*.png");
    EXPECT_EQ(list.Strings(1), "*.png");
    EXPECT_EQ(list.IndexOf("*.jpg"), 0);
    EXPECT_THROW(list.Strings(2), EListError);
    TStringList empty;
    EXPECT_THROW(empty.Strings(0), EListError);
}

TEST(TMemoryStream, ReadsWritesSeeksAndGrows) {
    TMemoryStream s;
    s.WriteBuffer("abcdef", 6);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Position(), 6);
    s.SetPosition(2);
    char buf[8] = {};
    // Position 2 of 6 leaves four bytes, so a request for 8 is cut to 4 without an exception; the
    // next read, at the end, gives 0.
    EXPECT_EQ(s.Read(buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(s.Read(buf, 8), 0);
    s.SetPosition(1);
    // ReadBuffer wants the full count: from position 1 five bytes remain, fewer than the 6 asked
    // for.
    EXPECT_THROW(s.ReadBuffer(buf, 6), EReadError);
    EXPECT_THROW(s.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
    // A position past the end is accepted; bytes 6 and 7 become the gap and the write at 8 makes
    // the size 9.
    s.SetPosition(8);
    s.WriteBuffer("z", 1);  // writing past the end fills the gap with zeros
    EXPECT_EQ(s.Size(), 9);
    EXPECT_EQ(s.Memory()[6], 0);
    EXPECT_EQ(s.Memory()[8], 'z');
}

TEST(TFileStream, WritesAndReadsAFileAndReportsMissingOnes) {
    test::ScratchDir dir;
    const std::string path = dir.File("stream.bin");
    {
        // The inner block ends the writer's life, closing the file before it is opened again for
        // reading.
        TFileStream out(path, fmCreate);
        out.WriteBuffer("hello", 5);
    }
    {
        TFileStream in(path, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(in.Size(), 5);
        TMemoryStream copy;
        // A count of 0 stands for the whole source, here all five bytes.
        copy.CopyFrom(in, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 5), "hello");
    }
    const std::string missingName = dir.File("missing.bin");
    try {
        TFileStream missing(missingName, fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find(missingName), std::string::npos) << e.Message();
    }
    EXPECT_THROW(TFileStream(dir.File("no") + "/such/file", fmCreate), EFCreateError);
}

#ifndef _WIN32
// A read the system fails is no end of the file: its reason is raised, naming the file. Reading
// a process's own memory at address 0 fails with an I/O error, as a failing disk does.
TEST(TFileStream, AFailedReadRaisesTheSystemsReason) {
    TFileStream memory("/proc/self/mem", fmOpenRead);
    char byte = 0;
    try {
        memory.Read(&byte, 1);
        FAIL() << "a read of address 0 gave a byte";
    } catch (const EReadError& e) {
        EXPECT_NE(e.Message().find("/proc/self/mem"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(std::strerror(EIO)), std::string::npos) << e.Message();
    }
}
#endif

}  // namespace
}  // namespace velmira
