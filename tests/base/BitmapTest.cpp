/*
 * Exercises the in-memory bitmap, its canvas and the picture holder by building small bitmaps,
 * changing them and comparing single pixels. Numbered gives pixels that encode their own
 * coordinates, so a misplaced pixel tells where it came from. Copies share one buffer until one of
 * them is written, and asking a non-const bitmap for a row counts as a write, so tests that must
 * not detach read through std::as_const. The tables of changes and stretch cases drive loops, and
 * the last tests follow buffers that are handed in from outside or moved between bitmaps.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "TestPictures.h"
#include "base/Classes.h"
#include "base/Graphics.h"

namespace velmira {
namespace {

using test::At;
using test::Pixel;
using test::Put;

// A bitmap whose every pixel is distinct: (x, y, 7).
TBitmap Numbered(int w, int h) {
    TBitmap b;
    b.SetSize(w, h);
    // The casts wrap at 256, so pixels are distinct only while both sides stay within 256; the
    // largest bitmap numbered here is 6 × 6.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) Put(b, x, y, {uint8_t(x), uint8_t(y), 7});
    return b;
}

const Pixel kWhite{255, 255, 255};

TEST(TBitmap, StartsEmpty) {
    TBitmap b;
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_THROW(b.ScanLine(0), EInvalidGraphicOperation);
    b.SetWidth(24);  // a width alone gives no pixels yet
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Width(), 24);
}

TEST(TBitmap, ResizeKeepsTheTopLeftOverlapAndWhitensTheRest) {
    TBitmap b = Numbered(3, 2);
    b.SetWidth(5);
    b.SetHeight(4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            // Width and height grew in two steps, and the old pixels must survive both: (2, 1)
            // keeps {2, 1, 7}, while (3, 1) and (2, 2) are new and white.
            Pixel expected = x < 3 && y < 2 ? Pixel{uint8_t(x), uint8_t(y), 7} : kWhite;
            EXPECT_EQ(At(b, x, y), expected) << x << "," << y;
        }
    b.SetSize(2, 1);  // shrinking keeps what remains
    EXPECT_EQ(At(b, 1, 0), (Pixel{1, 0, 7}));
    // Growing back must not bring old data to light: (1, 1) held {1, 1, 7} before the shrink and
    // is new again here.
    b.SetSize(2, 2);
    EXPECT_EQ(At(b, 1, 1), kWhite);
}

TEST(TBitmap, SettingTheSameSizeChangesNothing) {
    TBitmap b = Numbered(4, 3);
    // An unchanged row address shows that the setters did not replace the buffer.
    const uint8_t* before = b.ScanLine(0);
    b.SetWidth(4);
    b.SetHeight(3);
    EXPECT_EQ(b.ScanLine(0), before);
    EXPECT_EQ(At(b, 3, 2), (Pixel{3, 2, 7}));
}

TEST(TBitmap, RowsArePaddedToFourBytes) {
    // These widths need 3, 6, 9, 12 and 15 bytes a row, so they cover every remainder of 4,
    // including width 4, which needs no padding.
    for (int w : {1, 2, 3, 4, 5}) {
        TBitmap b;
        b.SetSize(w, 2);
        EXPECT_EQ(b.RowBytes() % 4, 0u);
        EXPECT_GE(b.RowBytes(), size_t(w) * 3);
        EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), ptrdiff_t(b.RowBytes()));
    }
}

TEST(TBitmap, RefusesImpossibleSizesAndKeepsItsPixels) {
    TBitmap b = Numbered(2, 2);
    EXPECT_THROW(b.SetWidth(-1), EInvalidGraphicOperation);
    EXPECT_THROW(b.SetSize(1 << 20, 1 << 20), EOutOfMemory);   // 3 TiB
    // Three bytes for each of (2^31 - 1)^2 pixels is about 1.4 × 10^19, past the signed 64-bit
    // range, so a plain int64_t product would overflow before it could be compared with the bound.
    EXPECT_THROW(b.SetSize(0x7FFFFFFF, 0x7FFFFFFF), EOutOfMemory);
    EXPECT_THROW(b.SetSize(20000, 20000), EOutOfMemory);       // 1.2 GB, past the bound
    ASSERT_EQ(b.Width(), 2);
    EXPECT_EQ(At(b, 1, 1), (Pixel{1, 1, 7}));
    try {
        b.SetSize(100000, 100000);
        FAIL() << "sized past the bound";
    } catch (const EOutOfMemory& e) {
        EXPECT_NE(e.Message().find("100000 × 100000"), std::string::npos) << e.Message();
    }
    // The size the message gives: rows of 16 bytes (15 and their padding), 69,043,280 of them.
    try {
        // The padding decides this case: 16 × 69,043,280 bytes is 1053.5 MiB, given as 1054,
        // whereas 15 bytes a row would come to 988 MiB and pass the bound.
        b.SetSize(5, 69043280);
        FAIL() << "sized past the bound";
    } catch (const EOutOfMemory& e) {
        EXPECT_NE(e.Message().find("5 × 69043280 pixels is too large (it would need 1054 MiB, more than 1024 MiB)"),
                  std::string::npos)
            << e.Message();
    }
}

TEST(TBitmap, OnlyTheWorkingFormatIsHeld) {
    TBitmap b;
    b.SetPixelFormat(TPixelFormat::pf24bit);
    EXPECT_EQ(b.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_THROW(b.SetPixelFormat(TPixelFormat::pf8bit), EInvalidGraphicOperation);
}

TEST(TBitmap, AssignCopiesThePixels) {
    TBitmap a = Numbered(3, 3);
    TBitmap b;
    b.Assign(a);
    Put(a, 0, 0, {9, 9, 9});
    EXPECT_EQ(At(b, 0, 0), (Pixel{0, 0, 7}));
    EXPECT_EQ(At(b, 2, 2), (Pixel{2, 2, 7}));
    TBitmap empty;
    // Assigning an empty bitmap must drop the nine pixels b already holds.
    b.Assign(empty);
    EXPECT_TRUE(b.Empty());
}

// Every way of changing a bitmap's pixels, each applied to one of two bitmaps that share theirs.
struct TChange {
    const char* what;
    // A plain function pointer, so the table's lambdas cannot capture anything.
    void (*apply)(TBitmap&);
};

// The changes are written for a 3 × 4 bitmap: ScanLine(1)[3] is the first byte of pixel (1, 1),
// and the memset of 9 bytes fills one row of three pixels. A change made for another size could
// write outside a row.
const TChange kChanges[] = {
    {"a write through ScanLine", [](TBitmap& b) { b.ScanLine(1)[3] = 99; }},
    {"a write through the last ScanLine", [](TBitmap& b) { b.ScanLine(b.Height() - 1)[0] = 99; }},
    {"a stretch drawn on its canvas", [](TBitmap& b) { b.Canvas().StretchDraw({0, 0, 2, 2}, Numbered(1, 1)); }},
    {"a new width", [](TBitmap& b) { b.SetWidth(2); }},
    {"a new height", [](TBitmap& b) { b.SetHeight(5); }},
    {"new uninitialised pixels", [](TBitmap& b) { b.NewUninitialised(3, 3); std::memset(b.ScanLine(0), 1, 9); }},
    {"a picture loaded into it",
     [](TBitmap& b) {
         // Saving leaves the position after the written data, so it must go back to 0 before the
         // load.
         TMemoryStream file;
         Numbered(2, 2).SaveToStream(file);
         file.SetPosition(0);
         b.LoadFromStream(file);
     }},
    {"another bitmap assigned", [](TBitmap& b) { b.Assign(Numbered(1, 1)); }},
    {"a move into it", [](TBitmap& b) { b = Numbered(1, 1); }},
};

TEST(TBitmap, ACopySharesThePixelsUntilEitherChangesThem) {
    for (const TChange& change : kChanges)
        for (bool changeTheCopy : {true, false}) {
            const std::string what = std::string(change.what) + (changeTheCopy ? " to the copy" : " to the source");
            TBitmap source = Numbered(3, 4);
            TBitmap copy;
            copy.Assign(source);
            EXPECT_TRUE(copy.SharesPixelsWith(source)) << what;
            // Reading, by the const ScanLine or a stretch from it, keeps them shared.
            EXPECT_EQ(std::as_const(copy).ScanLine(2), std::as_const(source).ScanLine(2)) << what;
            TBitmap drawn;
            drawn.SetSize(2, 2);
            drawn.Canvas().StretchDraw({0, 0, 2, 2}, copy);
            EXPECT_TRUE(copy.SharesPixelsWith(source)) << what;

            change.apply(changeTheCopy ? copy : source);
            const TBitmap& untouched = changeTheCopy ? source : copy;
            EXPECT_FALSE(copy.SharesPixelsWith(source)) << what;
            // The untouched bitmap must now be the sole holder of the old buffer; if it still
            // counted as shared, its next write would copy for nothing.
            EXPECT_FALSE(untouched.SharesPixels()) << what;
            EXPECT_TRUE(test::SamePixels(untouched, Numbered(3, 4))) << what;
        }
}

TEST(TBitmap, CopiesOfCopiesShareOneBufferAndAWriteDetachesOnlyTheWriter) {
    TBitmap a = Numbered(4, 2);
    TBitmap b(a);
    TBitmap c;
    c = b;
    EXPECT_TRUE(c.SharesPixelsWith(a));
    Put(b, 1, 1, {5, 5, 5});
    EXPECT_TRUE(c.SharesPixelsWith(a));
    EXPECT_FALSE(b.SharesPixelsWith(a));
    EXPECT_EQ(At(b, 1, 1), (Pixel{5, 5, 5}));
    EXPECT_EQ(At(a, 1, 1), (Pixel{1, 1, 7}));
    EXPECT_EQ(At(c, 1, 1), (Pixel{1, 1, 7}));
    // A bitmap whose copies are gone writes in place.
    TBitmap alone = Numbered(2, 2);
    { TBitmap gone(alone); }
    // The address is read through the const overload first. If the buffer still counted as shared,
    // the non-const call would detach and return another address, which this order makes visible.
    const uint8_t* before = std::as_const(alone).ScanLine(0);
    EXPECT_EQ(alone.ScanLine(0), before);
}

// Destination size and the source column each destination column must take.
struct StretchCase {
    int source, dest;
    // One entry per destination column; the bitmaps are square, so the same list gives the source
    // rows.
    std::vector<int> expected;
    const char* why;
};

// Destination column d takes the source column under its centre, (2d + 1) · source / (2 · dest)
// rounded down. For 5 onto 2 that is 5 / 4 = 1 and 15 / 4 = 3; for 6 onto 3 it is 1, 3, 5.
TEST(StretchDraw, NearestPixelByTheCentreRule) {
    const StretchCase cases[] = {
        {2, 6, {0, 0, 0, 1, 1, 1}, "integer enlargement gives exact blocks"},
        {3, 3, {0, 1, 2}, "same size is a copy"},
        {6, 3, {1, 3, 5}, "halving takes the second pixel of each pair"},
        {5, 2, {1, 3}, "shrinking drops columns"},
        {2, 3, {0, 1, 1}, "uneven enlargement"},
        {1, 4, {0, 0, 0, 0}, "one pixel fills all"},
    };
    for (const auto& c : cases) {
        TBitmap source = Numbered(c.source, c.source);
        TBitmap dest;
        dest.SetSize(c.dest, c.dest);
        dest.Canvas().StretchDraw({0, 0, c.dest, c.dest}, source);
        for (int y = 0; y < c.dest; ++y)
            for (int x = 0; x < c.dest; ++x)
                ASSERT_EQ(At(dest, x, y), (Pixel{uint8_t(c.expected[x]), uint8_t(c.expected[y]), 7}))
                    << c.why << " at " << x << "," << y;
    }
}

TEST(StretchDraw, TwoByTwoOntoTwentyFourGivesTwelvePixelBlocks) {
    TBitmap source = Numbered(2, 2);
    TBitmap dest;
    dest.SetSize(24, 48);
    dest.Canvas().StretchDraw({0, 0, 24, 48}, source);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(At(dest, x, y), (Pixel{uint8_t(x / 12), uint8_t(y / 24), 7}));
}

TEST(StretchDraw, DrawsOnlyInsideTheRectangleAndTheBitmap) {
    TBitmap source = Numbered(2, 2);
    TBitmap dest;
    dest.SetSize(5, 5);
    // Each source pixel covers 2 × 2 of the full 4 × 4 rectangle, so both visible columns, 3 and
    // 4, take source column 0. Scaling to the visible part instead would put {1, 1, 7} at (4, 4).
    dest.Canvas().StretchDraw({3, 3, 7, 7}, source);  // half of it falls outside
    EXPECT_EQ(At(dest, 2, 2), kWhite);
    EXPECT_EQ(At(dest, 3, 3), (Pixel{0, 0, 7}));
    EXPECT_EQ(At(dest, 4, 4), (Pixel{0, 0, 7}));
    dest.Canvas().StretchDraw({0, 0, 0, 5}, source);  // empty rectangle: nothing
    EXPECT_EQ(At(dest, 0, 0), kWhite);
    TBitmap empty;
    dest.Canvas().StretchDraw({0, 0, 5, 5}, empty);  // empty source: nothing
    EXPECT_EQ(At(dest, 0, 0), kWhite);
}

// A TBitmap descendant that differs only in the class it reports, which lets the tests tell a kept
// class from a fall back to TBitmap.
class OtherGraphic : public TBitmap {
public:
    TGraphicClass ClassType() const override { return TGraphicClass::Of<OtherGraphic>(); }
};

TEST(TPicture, RegistryFindsTheLatestClassForAnExtension) {
    EXPECT_TRUE(TPicture::FindFileFormat(".BMP").has_value());
    // Must come before the registrations below, which nothing in this test takes back.
    EXPECT_FALSE(TPicture::FindFileFormat("velmiratest").has_value());
    TPicture::RegisterFileFormat("velmiratest", "Test", TGraphicClass::Of<TBitmap>());
    // Same extension in another case, so this registration has to win over the one before it, and
    // the lookup must ignore both case and the leading dot.
    TPicture::RegisterFileFormat("VelmiraTest", "Test 2", TGraphicClass::Of<OtherGraphic>());
    auto found = TPicture::FindFileFormat(".VELMIRATEST");
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(*found == TGraphicClass::Of<OtherGraphic>());
    std::unique_ptr<TGraphic> g = found->Create();
    EXPECT_TRUE(TGraphicClass::Of<TBitmap>().IsInstance(g.get()));  // descendants count
    EXPECT_TRUE(TGraphicClass::Of<OtherGraphic>().IsInstance(g.get()));
    TBitmap plain;
    EXPECT_FALSE(TGraphicClass::Of<OtherGraphic>().IsInstance(&plain));
}

TEST(TPicture, HoldsACopyOfTheSameClass) {
    OtherGraphic source;
    source.SetSize(2, 2);
    TPicture picture;
    picture.SetGraphic(&source);
    ASSERT_NE(picture.Graphic(), nullptr);
    EXPECT_NE(picture.Graphic(), &source);
    EXPECT_NE(dynamic_cast<OtherGraphic*>(picture.Graphic()), nullptr);
    // Resizing the source afterwards shows that the picture holds its own graphic and not a
    // reference.
    source.SetSize(3, 3);
    EXPECT_EQ(picture.Graphic()->Width(), 2);
}

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

// An adopted block is the bitmap's pixels with no copy: its copies share it, a write gives the
// writer pixels of its own, and the block's deleter runs once the last of them lets go. A block
// too small for the size, or a size out of bounds, is refused and the picture kept.
TEST(TBitmap, AdoptedPixelsAreTheBlockItselfUntilTheLastCopyLetsGoOfIt) {
    const int w = 5, h = 3;
    const size_t rowBytes = size_t(TBitmap::RowBytesFor(w));
    // Declared outside the scopes below because the deleter counts through a reference and runs
    // when the last holder goes.
    int freed = 0;
    uint8_t* block = new uint8_t[rowBytes * h]();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = block + y * rowBytes + 3 * x;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7;
        }
    {
        // Lives one scope longer than the bitmap it copies, so that it becomes the last holder of
        // the block.
        TBitmap copy;
        {
            TBitmap bitmap;
            bitmap.AdoptPixels(w, h, std::shared_ptr<uint8_t[]>(block, [&](uint8_t* p) {
                                   delete[] p;
                                   ++freed;
                               }),
                               rowBytes * h);
            EXPECT_EQ(bitmap.Width(), w);
            EXPECT_EQ(bitmap.Height(), h);
            EXPECT_EQ(std::as_const(bitmap).ScanLine(0), block);
            EXPECT_EQ(std::as_const(bitmap).ScanLine(2), block + 2 * rowBytes);
            EXPECT_EQ(At(bitmap, 4, 2), (Pixel{4, 2, 7}));
            copy.Assign(bitmap);
            EXPECT_TRUE(copy.SharesPixelsWith(bitmap));
            Put(bitmap, 0, 0, {1, 2, 3});  // the writer gets pixels of its own
            EXPECT_NE(std::as_const(bitmap).ScanLine(0), block);
            EXPECT_EQ(At(copy, 0, 0), (Pixel{0, 0, 7}));
        }
        EXPECT_EQ(freed, 0) << "the copy still holds the block";
        EXPECT_EQ(std::as_const(copy).ScanLine(0), block);

        // One byte short of the 48 that three rows of 16 bytes need.
        const std::shared_ptr<uint8_t[]> small(new uint8_t[rowBytes * h - 1]);
        EXPECT_THROW(copy.AdoptPixels(w, h, small, rowBytes * h - 1), EInvalidGraphicOperation);
        EXPECT_THROW(copy.AdoptPixels(-1, h, small, rowBytes * h - 1), EInvalidGraphicOperation);
        EXPECT_EQ(At(copy, 4, 2), (Pixel{4, 2, 7})) << "the picture kept";
    }
    EXPECT_EQ(freed, 1);
}

TEST(TBitmap, MovingHandsThePixelsOver) {
    TBitmap a = Numbered(3, 2);
    const uint8_t* pixels = a.ScanLine(0);
    TBitmap b;
    b = std::move(a);
    EXPECT_EQ(b.ScanLine(0), pixels);
    EXPECT_EQ(b.Width(), 3);
    // Relies on TBitmap leaving a moved-from object empty, which the language alone does not
    // promise.
    EXPECT_TRUE(a.Empty());
    b.Canvas().StretchDraw({0, 0, 1, 1}, Numbered(1, 1));  // the canvas still draws on b
    EXPECT_EQ(At(b, 0, 0), (Pixel{0, 0, 7}));
}

}  // namespace
}  // namespace velmira
