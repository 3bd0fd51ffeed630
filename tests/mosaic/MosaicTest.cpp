/*
 * Checks the mosaic generator from its size arithmetic up to finished pixels. The size tests pin
 * where extended-precision products truncate, what is refused as too large and which height a
 * message about a mosaic without rows names. The grey, division and tint tests compare the integer
 * shortcuts with plain formulas. The whole-picture tests run MakeMosaic on four bitmaps held in
 * Working and compare them with fixed values or with ReferenceMake, a slow second implementation.
 * Tests of failing input also look at those bitmaps afterwards, so the order in which MakeMosaic
 * resizes and draws is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "TestPictures.h"
#include "mosaic/Mosaic.h"
#include "mosaic/Tint.h"
#include "mosaic/X87.h"

namespace velmira {
namespace {

using test::At;
using test::Pixel;
using test::Put;
using test::SamePixels;

// Colours are given in the bitmap's order, blue, green, red. Besides source pictures, this makes
// recognisable old contents for bitmaps that a failing call should leave alone or only resize.
TBitmap Filled(int w, int h, Pixel c) {
    TBitmap b;
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) Put(b, x, y, c);
    return b;
}

// Holds the four bitmaps MakeMosaic fills. They outlive the call, even one that throws, so a test
// can put old contents in beforehand, run twice on the same set, or see how far a failed run got.
struct Working {
    TBitmap sample, grid, tile, mosaic;
    void Make(const TGraphic& source) { MakeMosaic(source, sample, grid, tile, mosaic); }
};

// The generator written out step by step as the behaviour is defined, with no shortcut: the
// tile is rebuilt for every grid pixel and drawn into the mosaic.
void ReferenceMake(const TBitmap& source, Working& w) {
    // The sizes come from the function under test, so agreement with this reference proves pixels
    // and not sizes; the MosaicSizes tests cover those.
    TMosaicSizes s = MosaicSizes(source.Width(), source.Height());
    w.sample.SetSize(24, s.h);
    w.sample.Canvas().StretchDraw({0, 0, 24, s.h}, source);
    w.tile.SetSize(24, s.h);
    w.grid.SetSize(48, s.g);
    w.grid.Canvas().StretchDraw({0, 0, 48, s.g}, source);
    w.mosaic.SetSize(1152, s.g * s.h);
    // The limits start reversed so that the first grey replaces both. With s.h = 0 they stay
    // reversed, but then the stretching loop has no pixel to divide for.
    int smallest = 255, largest = 0;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < 24; ++x) {
            Pixel p = At(w.sample, x, y);
            // The arguments go in as blue, green, red, as stored. The grey is written to all three
            // channels, which is why later steps read channel 0 alone.
            int grey = GreyByFormula(p[0], p[1], p[2]);
            Put(w.sample, x, y, {uint8_t(grey), uint8_t(grey), uint8_t(grey)});
            if (grey > largest) largest = grey;
            if (grey < smallest) smallest = grey;
        }
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < 24; ++x) {
            // Needs at least two different greys whenever there are sample rows, as the divisor is
            // their spread. Greys 99 and 199 become 0 × 255 / 100 = 0 and 100 × 255 / 100 = 255.
            int v = (At(w.sample, x, y)[0] - smallest) * 255 / (largest - smallest);
            Put(w.sample, x, y, {uint8_t(v), uint8_t(v), uint8_t(v)});
        }
    for (int k = 0; k < s.g; ++k)
        for (int l = 0; l < 48; ++l) {
            Pixel c = At(w.grid, l, k);
            for (int m = 0; m < s.h; ++m)
                for (int n = 0; n < 24; ++n) {
                    // The product is at most 255 × 255 = 65025 and the division truncates: 128
                    // over a grey of 124 gives 15872 / 255 = 62.
                    int g = At(w.sample, n, m)[0];
                    Put(w.tile, n, m, {uint8_t(c[0] * g / 255), uint8_t(c[1] * g / 255), uint8_t(c[2] * g / 255)});
                }
            // Right and bottom are exclusive, so the rectangle has exactly the tile's size and
            // nothing is scaled. With h = 18, column 5 of row 2 lands on (120, 36)-(144, 54).
            w.mosaic.Canvas().StretchDraw({l * 24, k * s.h, l * 24 + 24, (k + 1) * s.h}, w.tile);
        }
}

// expectedH is the height of a tile in pixels and expectedG the number of tile rows, both for the
// default shape of 24-pixel tiles, 48 to a row.
struct SizeCase {
    int w, h, expectedH, expectedG;
};

// Each size is a quotient times the height, truncated: 24 / 640 × 480 = 18 and 48 / 640 × 480 =
// 36. The rounding of the quotient matters when the exact product is whole: 984 × 41 should give 1
// and 2 on paper but gives 0 and 1.
TEST(MosaicSizes, ExtendedPrecisionTruncation) {
    const SizeCase cases[] = {
        {640, 480, 18, 36},   {2000, 3000, 36, 72}, {1920, 1080, 13, 27}, {1080, 1920, 42, 85},
        {1, 1, 24, 48},       {2, 1, 12, 24},       {1, 2, 48, 96},       {47, 47, 24, 48},
        {91, 91, 23, 47},     {3000, 2000, 15, 31}, {41, 205, 119, 239},  {100, 3, 0, 1},
        {100, 1, 0, 0},       {984, 41, 0, 1},      {24, 24, 24, 48},     {4000, 3000, 18, 36},
        {6000, 8000, 31, 63}, {1, 10, 240, 480}, {1080, 17000, 377, 755},
    };
    for (const auto& c : cases) {
        // A mosaic past the bound of this build is refused instead (1 × 10 and 1080 × 17000 in a
        // 32-bit build).
        if (int64_t{c.expectedH} * c.expectedG * kMosaicWidth * 3 > kMaxMosaicBytes) {
            // For 1 × 10 the mosaic would take 240 × 480 rows of 3456 bytes, 398131200 in all,
            // which is past 256 MiB but within 1 GiB.
            EXPECT_THROW(MosaicSizes(c.w, c.h), EOutOfMemory) << c.w << " x " << c.h;
            continue;
        }
        TMosaicSizes s = MosaicSizes(c.w, c.h);
        EXPECT_EQ(s.h, c.expectedH) << c.w << " x " << c.h;
        EXPECT_EQ(s.g, c.expectedG) << c.w << " x " << c.h;
    }
}

struct ShapeSizeCase {
    int w, h;
    TMosaicShape shape;
    int expectedH, expectedG;
    const char* why;
};

// The tile width takes the place of 24 and the tiles per row that of 48; the quotient is still
// formed first and multiplied by the height afterwards.
TEST(MosaicSizes, OtherShapesTakeTheSameArithmetic) {
    const ShapeSizeCase cases[] = {
        {640, 480, {24, 48}, 18, 36, "the window's shape"},
        {91, 91, {24, 48}, 23, 47, "the window's shape keeps its rounding"},
        {91, 91, {91, 91}, 91, 91, "N / W exact: 1 (a mosaic of 205 MiB, within every bound)"},
        {64, 48, {100, 3}, 75, 2, "N / W exact in binary: 1.5625 × 48 = 75, 0.046875 × 48 = 2.25"},
        {2, 2, {4096, 1}, 4096, 1, "the largest tile width"},
        {4000, 3000, {72, 48}, 54, 36, "a poster: 72-pixel tiles"},
        {1, 1, {1, 1}, 1, 1, "the smallest shape"},
        {100, 3, {1, 4096}, 0, 122, "tiles of no rows"},
    };
    for (const ShapeSizeCase& c : cases) {
        const TMosaicSizes s = MosaicSizes(c.w, c.h, c.shape);
        EXPECT_EQ(s.h, c.expectedH) << c.why;
        EXPECT_EQ(s.g, c.expectedG) << c.why;
    }
    // The width is the divisor, so a zero width fails in this way whatever the shape and height.
    EXPECT_THROW(MosaicSizes(0, 5, {7, 9}), EZeroDivide);
    // The bound counts a row as the bitmap holds it, padded to four bytes: tiles 1 pixel wide, 5 to a
    // row, of a 1 × H picture give 5H² rows of 15 bytes and 1 of padding. The tallest H whose
    // unpadded mosaic would fit is refused, before any work; one row less of H fits.
    int64_t tallest = 1;
    while (15 * 5 * (tallest + 1) * (tallest + 1) <= kMaxMosaicBytes) ++tallest;
    // Makes sure the chosen height really separates the two ways of counting: it fits at 15 bytes
    // a row and does not at 16. Without this the refusal below could pass for another reason.
    ASSERT_GT(16 * 5 * tallest * tallest, kMaxMosaicBytes);
    EXPECT_THROW(MosaicSizes(1, static_cast<int>(tallest), {1, 5}), EOutOfMemory) << tallest;
    // Steps down to the largest height whose padded rows fit. With a picture 1 pixel wide h equals
    // the height and g is five times it.
    int64_t fits = tallest;
    while (16 * 5 * fits * fits > kMaxMosaicBytes) --fits;
    EXPECT_EQ(MosaicSizes(1, static_cast<int>(fits), {1, 5}).g, 5 * fits);
    // The bound counts the shape's row: 4096 × 4096 pixels, 48 MiB a row; 4 rows are 192 MiB, 25 are
    // past the 1 GiB of a 64-bit program.
    EXPECT_EQ(MosaicSizes(4096, 2, {4096, 4096}).h, 2);
    EXPECT_THROW(MosaicSizes(4096, 5, {4096, 4096}), EOutOfMemory);
}

TEST(MosaicSizes, DoubleRoundingWouldGiveOtherSizes) {
    // The same sums in double precision give 24 and 48 for 91 × 91; the mosaic must not.
    volatile double q = 24.0 / 91;
    // Storing the quotient in a volatile double rounds it to double precision even where the
    // compiler would otherwise keep it in a wider register.
    EXPECT_EQ(int(q * 91), 24);
    EXPECT_EQ(MosaicSizes(91, 91).h, 23);
}

TEST(MosaicSizes, PutsTheCallersControlWordBack) {
    // The x87 control word holds the precision and rounding settings of the thread. A changed one
    // left behind would alter later floating-point results in the calling code.
    const uint16_t before = X87ControlWord();
    MosaicSizes(91, 91);
    EXPECT_EQ(X87ControlWord(), before);
}

// Rows of the mosaic of a width × height picture in a shape, by MosaicSizes itself.
int64_t RowsOf(int width, int height, const TMosaicShape& shape) {
    const TMosaicSizes s = MosaicSizes(width, height, shape);
    // Widened before multiplying, so the product is formed in 64 bits. It is zero as soon as
    // either factor has truncated to zero.
    return int64_t{s.g} * s.h;
}

struct LeastHeightCase {
    int width;
    TMosaicShape shape;
    int64_t least;
    const char* why;
};

// The height a message about a mosaic without rows asks for is the smallest that gives rows.
TEST(NoRowsMessage, NamesTheSmallestHeightThatGivesRowsForTheChosenShape) {
    // Rows need both h and g to reach 1, so the smaller of tile width and tiles per row decides.
    // For width 100 and shape {48, 24}, height 4 gives g = 0.96, cut to 0, and height 5 gives 1.2,
    // cut to 1.
    const LeastHeightCase cases[] = {
        {1000, {8, 48}, 126, "narrow tiles: 8 ÷ 1000 × 125, exactly 1, rounds to just below it; a 24th of the width "
                              "would be 42"},
        {1000, {24, 48}, 42, "the window's shape: ceil(1000 ÷ 24)"},
        {984, {24, 48}, 42, "24 ÷ 984 × 41 rounds to just below 1: one more"},
        {1080, {24, 48}, 46, "a common width whose exact threshold, 45, rounds below 1"},
        {41, {1, 48}, 42, "1 ÷ 41 × 41 is just below 1 in extended precision"},
        {100, {48, 24}, 5, "fewer tiles to a row than a tile is wide: the row count decides"},
        {123, {4096, 3}, 42, "the same rounding on the row count"},
        {4096, {4096, 4096}, 1, "a tile as wide as the picture"},
        {7, {4096, 1}, 7, "one tile to a row"},
        {1, {1, 1}, 1, "the smallest shape"},
        {100000, {72, 48}, 2084, "a poster of a very wide picture: ceil(100000 ÷ 48)"},
    };
    for (const LeastHeightCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(LeastHeightWithRows(c.width, c.shape), c.least);
        EXPECT_GT(RowsOf(c.width, static_cast<int>(c.least), c.shape), 0);
        // A least height of 1 has no positive height below it to try.
        if (c.least > 1) {
            const int flat = static_cast<int>(c.least - 1);
            EXPECT_EQ(RowsOf(c.width, flat, c.shape), 0);
            const std::string message = NoRowsMessage(c.width, flat, c.shape);
            // The message is asked for with a height one too small, so it must work out the
            // threshold and not repeat the height it was given.
            EXPECT_NE(message.find("at least " + std::to_string(c.least) + " pixels"), std::string::npos) << message;
        }
    }
    // The full wording is fixed once. Here the given height, 100, lies well below the threshold,
    // 126, so the two numbers cannot be confused.
    EXPECT_EQ(NoRowsMessage(1000, 100, {8, 48}),
              "The mosaic has no rows: the picture is too flat (1000 × 100); with tiles 8 pixels wide, 48 to a "
              "row, it needs a height of at least 126 pixels");
}

// Every width up to a few hundred, in shapes of narrow, square and wide proportions: the height
// named gives rows and the one below it none.
TEST(NoRowsMessage, TheHeightNamedIsTheThresholdOfTheArithmeticForEveryWidth) {
    const TMosaicShape shapes[] = {{24, 48}, {8, 48}, {1, 4096}, {72, 48}, {48, 3}, {5, 5}};
    for (const TMosaicShape& shape : shapes)
        for (int width = 1; width <= 400; ++width) {
            // Checking both sides of the threshold proves it without a table of expected heights.
            // The assertions stop at the first wrong width, as one error in the rounding could
            // otherwise report hundreds.
            const int64_t least = LeastHeightWithRows(width, shape);
            ASSERT_GT(RowsOf(width, static_cast<int>(least), shape), 0)
                << width << " wide, " << shape.TileWidth << " × " << shape.TilesPerRow;
            if (least > 1)
                ASSERT_EQ(RowsOf(width, static_cast<int>(least - 1), shape), 0)
                    << width << " wide, " << shape.TileWidth << " × " << shape.TilesPerRow;
        }
}

TEST(MosaicSizes, EmptyPictureIsAFloatingPointDivisionByZero) {
    try {
        MosaicSizes(0, 0);
        // Reached only if the call returns normally; without it a missing exception would pass
        // unnoticed.
        FAIL();
    } catch (const EZeroDivide& e) {
        // The text is that of a floating-point division by zero. A picture of one colour fails
        // later, in an integer division, with another exception type and another text.
        EXPECT_EQ(e.Message(), "0 による浮動小数点数除算");
    }
}

// Whether a picture's mosaic is made by the 32-bit and by the 64-bit program.
struct BoundCase {
    int w, h;
    bool made32, made64;
    const char* why;
};

TEST(MosaicSizes, RefusesResultsPastTheBoundOfTheTargetNamingTheSize) {
    const BoundCase cases[] = {
        {1080, 8800, true, true, "195 × 391 rows of 3456 bytes: 251 MiB"},
        {1080, 9000, false, true, "about 200 × 400 rows: 264 MiB, past the 256 MiB of a 32-bit program"},
        {1080, 17000, false, true, "377 × 755 rows: 938 MiB"},
        {1080, 20000, false, false, "444 × 888 rows: 1.3 GiB, past the 1 GiB of one bitmap"},
        {1, 0x7FFFFFFF, false, false, "rows beyond any integer"},
    };
    // The pointer size tells which program this is, and so which column of the table applies.
    const bool is32 = sizeof(void*) == 4;
    for (const BoundCase& c : cases) {
        if (is32 ? c.made32 : c.made64)
            EXPECT_NO_THROW(MosaicSizes(c.w, c.h)) << c.why;
        else
            EXPECT_THROW(MosaicSizes(c.w, c.h), EOutOfMemory) << c.why;
    }
    try {
        MosaicSizes(1, 1000);  // h = 24000, g = 48000
        FAIL();
    } catch (const EOutOfMemory& e) {
        const std::string bound = is32 ? "is 256 MiB" : "is 1024 MiB";
        // The message gives the width and then the rows of the refused mosaic: 24000 × 48000 =
        // 1152000000.
        EXPECT_NE(e.Message().find("1152 × 1152000000"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(bound), std::string::npos) << e.Message();
    }
}

// The table lists red first, whereas the grey functions take blue first, so the calls below pass
// the fields in reverse.
struct GreyCase {
    int r, g, b, grey;
};

TEST(Grey, ListedValues) {
    const GreyCase cases[] = {
        {255, 255, 255, 254}, {0, 0, 0, 0},       {1, 1, 1, 0},   {128, 128, 128, 127},
        {255, 0, 0, 76},      {0, 255, 0, 150},   {0, 0, 255, 28}, {200, 100, 50, 124},
        {100, 100, 0, 88},    {0, 1, 31, 3},      {0, 1, 131, 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GreyOf(c.b, c.g, c.r), c.grey) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(GreyByFormula(c.b, c.g, c.r), c.grey) << c.r << "," << c.g << "," << c.b;
    }
    // An equal-channel colour loses one level, 255 becoming 254, because the result falls just
    // short of the whole number and is truncated. Zero is left out because it stays 0.
    for (int v = 1; v < 256; ++v) EXPECT_EQ(GreyOf(v, v, v), v - 1) << v;
}

TEST(Grey, IntegerRuleEqualsTheFormulaForEveryColour) {
    // The counter is raised only behind the inequality, so it counts all mismatches among the
    // 16777216 colours while just the first four are printed.
    int mismatches = 0;
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b)
                if (GreyOf(b, g, r) != GreyByFormula(b, g, r) && ++mismatches < 5)
                    ADD_FAILURE() << r << "," << g << "," << b;
    EXPECT_EQ(mismatches, 0);
}

TEST(DivideBy255, EqualsIntegerDivisionOverTheWholeRange) {
    // 255 × 255 = 65025 is the largest product of a colour and a grey, and it still fits the
    // 16-bit argument.
    for (unsigned x = 0; x <= 255 * 255; ++x) ASSERT_EQ(DivideBy255(static_cast<uint16_t>(x)), x / 255) << x;
}

// White, red / blue, black as in the worked example of the generator.
TBitmap FourColours() {
    TBitmap b;
    b.SetSize(2, 2);
    // Channels are blue, green, red: {0, 0, 255} at the top right is red and {255, 0, 0} at the
    // bottom left is blue.
    Put(b, 0, 0, {255, 255, 255});
    Put(b, 1, 0, {0, 0, 255});
    Put(b, 0, 1, {255, 0, 0});
    Put(b, 1, 1, {0, 0, 0});
    return b;
}

TEST(MakeMosaic, TheWorkedExample) {
    Working w;
    w.Make(FourColours());
    ASSERT_EQ(w.mosaic.Width(), 1152);
    ASSERT_EQ(w.mosaic.Height(), 1152);
    // With smallest 0 and largest 254, white becomes 254 × 255 / 254 = 255, while red's 76.3 and
    // blue's 28.1 truncate back to 76 and 28.
    const uint8_t greys[2][2] = {{255, 76}, {28, 0}};  // contrast-stretched 254, 76, 28, 0
    const Pixel colours[2][2] = {{{255, 255, 255}, {0, 0, 255}}, {{255, 0, 0}, {0, 0, 0}}};
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) ASSERT_EQ(At(w.sample, x, y)[0], greys[y / 12][x / 12]);
    // Each source pixel fills 24 × 24 grid pixels, hence 576 mosaic pixels each way, and the same
    // picture appears in every tile in blocks of 12. The quotient by 576 picks the colour and the
    // remainder by 24 picks the grey.
    for (int y = 0; y < 1152; ++y)
        for (int x = 0; x < 1152; ++x) {
            const Pixel c = colours[y / 576][x / 576];
            const int s = greys[(y % 24) / 12][(x % 24) / 12];
            const Pixel expected{uint8_t(c[0] * s / 255), uint8_t(c[1] * s / 255), uint8_t(c[2] * s / 255)};
            ASSERT_EQ(At(w.mosaic, x, y), expected) << x << "," << y;
        }
    // A red tile's blocks, as (B, G, R).
    EXPECT_EQ(At(w.mosaic, 1152 - 24 + 13, 1), (Pixel{0, 0, 76}));
    // Row 13, column 1 of a tile lies in its blue block, whose grey is 28; the check above it
    // reads the red block, 76.
    EXPECT_EQ(At(w.mosaic, 1152 - 24 + 1, 13), (Pixel{0, 0, 28}));
}

TEST(MakeMosaic, TintingTruncates) {
    // One grid colour (40, 128, 255) over a sample grey of 124 gives (19, 62, 124).
    const uint8_t colours[3] = {40, 128, 255}, greys[3] = {124, 124, 124}, expected[3] = {19, 62, 124};
    uint8_t out[3] = {};
    // The last argument counts bytes, not pixels. Three bytes are fewer than an AVX2 register
    // holds, so whichever kernel is chosen must cope with a short run.
    BestTintKernel()(colours, greys, out, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(MakeMosaic, ContrastStretchesTheSmallestToZeroAndTheLargestTo255) {
    // A picture of two greys, 100 and 200 (they become 99 and 199), left and right.
    TBitmap picture = Filled(2, 1, {100, 100, 100});
    Put(picture, 1, 0, {200, 200, 200});
    Working w;
    w.Make(picture);
    // A 2 × 1 picture gives h = 12, so (0, 0) and (23, 11) are opposite corners of the sample, one
    // in each half.
    EXPECT_EQ(At(w.sample, 0, 0), (Pixel{0, 0, 0}));
    EXPECT_EQ(At(w.sample, 23, 11), (Pixel{255, 255, 255}));
    // With smallest 0 and largest 254, 124 stays 124: red (76) keeps its value by the same rule.
    Working example;
    example.Make(FourColours());
    EXPECT_EQ(At(example.sample, 12, 0)[0], 76);
}

TEST(MakeMosaic, EqualsTheStepByStepGeneratorOnAwkwardSizes) {
    // The sizes mix enlarging (3 × 5) with shrinking (641 × 479), the rounding case 91 × 91, a
    // sample one row high (13 × 1) and one without rows (100 × 3).
    const std::pair<int, int> sizes[] = {{1, 2},   {3, 5},   {7, 3},   {91, 91}, {50, 77},
                                         {5, 9}, {2, 1},  {641, 479}, {13, 1}, {100, 3}};
    unsigned seed = 1;
    for (auto [width, height] : sizes) {
        TBitmap picture = test::RandomPicture(width, height, seed++);
        Working fast, reference;
        fast.Make(picture);
        ReferenceMake(picture, reference);
        EXPECT_TRUE(SamePixels(fast.mosaic, reference.mosaic)) << width << " x " << height;
        EXPECT_TRUE(SamePixels(fast.sample, reference.sample)) << width << " x " << height;
        EXPECT_TRUE(SamePixels(fast.grid, reference.grid)) << width << " x " << height;
        // The reference ends with the tile of the last grid pixel, column 47 of the bottom row.
        // MakeMosaic must leave that same tile behind, even if it builds the mosaic another way.
        EXPECT_TRUE(SamePixels(fast.tile, reference.tile)) << width << " x " << height;
    }
}

TEST(MakeMosaic, TilePlacement) {
    // On a 640 × 480 picture the tile of grid pixel (row 2, column 5) covers (120, 36)-(144, 54).
    TBitmap picture = test::RandomPicture(640, 480, 7);
    Working w;
    w.Make(picture);
    ASSERT_EQ(w.mosaic.Height(), 36 * 18);
    // At takes the column first, so this is column 5 of row 2; its tile starts at 5 × 24 = 120 and
    // 2 × 18 = 36.
    const Pixel c = At(w.grid, 5, 2);
    for (int y = 36; y < 54; ++y)
        for (int x = 120; x < 144; ++x) {
            const int s = At(w.sample, x - 120, y - 36)[0];
            ASSERT_EQ(At(w.mosaic, x, y),
                      (Pixel{uint8_t(c[0] * s / 255), uint8_t(c[1] * s / 255), uint8_t(c[2] * s / 255)}));
        }
}

TEST(MakeMosaic, TheResultCoversGRowsOfTilesExactly) {
    Working w;
    w.Make(test::RandomPicture(91, 91, 3));
    // Sizes worked out in double precision would make this 48 × 24 = 1152 rows.
    EXPECT_EQ(w.mosaic.Height(), 47 * 23);
    EXPECT_EQ(w.tile.Width(), 24);
    EXPECT_EQ(w.tile.Height(), 23);
    EXPECT_EQ(w.grid.Height(), 47);
}

TEST(MakeMosaic, MakeTwiceGivesTheSameMosaic) {
    TBitmap picture = test::RandomPicture(120, 90, 11);
    Working w;
    w.Make(picture);
    // The comparison relies on this copy keeping its pixels while the second run writes w.mosaic.
    // That run starts from filled bitmaps of the final size, so it also shows that no old content
    // leaks into the result.
    TBitmap first = w.mosaic;
    w.Make(picture);
    EXPECT_TRUE(SamePixels(first, w.mosaic));
}

TEST(MakeMosaic, EmptyPictureStopsAfterTheSampleWidth) {
    Working w;
    w.mosaic = Filled(3, 3, {1, 2, 3});
    w.grid = Filled(2, 2, {4, 5, 6});
    TBitmap empty;
    try {
        w.Make(empty);
        FAIL();
    } catch (const EZeroDivide& e) {
        EXPECT_EQ(e.Message(), "0 による浮動小数点数除算");
    }
    // The sample's width is set before the sizes are worked out, and its height only after. The
    // division by the zero width fails between the two, so the tile, grid and mosaic are still
    // untouched.
    EXPECT_EQ(w.sample.Width(), 24);
    EXPECT_EQ(w.sample.Height(), 0);
    EXPECT_EQ(w.tile.Width(), 0);
    EXPECT_EQ(w.grid.Width(), 2);
    EXPECT_EQ(At(w.mosaic, 2, 2), (Pixel{1, 2, 3}));
}

// By the time the contrast stretch divides by a zero spread, all four bitmaps have their new
// sizes, the grid is drawn and the sample holds plain greys. The checks after the catch fix that
// order.
TEST(MakeMosaic, OneColourIsADivisionByZeroLeavingTheResizedBitmaps) {
    struct Case {
        TBitmap picture;
        const char* what;
    };
    Case cases[] = {{Filled(1, 1, {10, 200, 30}), "a 1 x 1 picture"},
                    {Filled(30, 20, {0, 0, 0}), "a black picture"}};
    for (auto& c : cases) {
        Working w;
        w.mosaic = Filled(1152, 2, {7, 8, 9});  // an earlier result, shorter than the new one
        try {
            w.Make(c.picture);
            FAIL() << c.what;
        } catch (const EDivByZero& e) {
            EXPECT_EQ(e.Message(), "ゼロによる除算") << c.what;
        }
        // The two pictures give different sizes, so they are worked out here again instead of
        // being written down.
        TMosaicSizes s = MosaicSizes(c.picture.Width(), c.picture.Height());
        ASSERT_EQ(w.mosaic.Width(), 1152);
        ASSERT_EQ(w.mosaic.Height(), s.g * s.h);
        EXPECT_EQ(At(w.mosaic, 5, 1), (Pixel{7, 8, 9})) << "the resize keeps the old rows";
        EXPECT_EQ(At(w.mosaic, 5, 2), (Pixel{255, 255, 255})) << "and makes the new ones white";
        const Pixel p = At(c.picture, 0, 0);
        const uint8_t grey = uint8_t(GreyOf(p[0], p[1], p[2]));
        EXPECT_EQ(At(w.sample, 0, 0), (Pixel{grey, grey, grey})) << "greys, not stretched";
        EXPECT_EQ(At(w.grid, 47, s.g - 1), p) << "the colour thumbnail is drawn";
        EXPECT_EQ(w.tile.Height(), s.h);
    }
}

TEST(MakeMosaic, AFlatPictureLongerThanWideIsNoError) {
    // 100 × 3: h = 0, so there is no sample pixel and the result has no rows.
    Working w;
    // h is 24 / 100 × 3 = 0.72, cut to 0, and g is 1.44, cut to 1. With no sample pixel there is
    // nothing to stretch, so the zero-spread division is never reached.
    w.Make(test::RandomPicture(100, 3, 5));
    EXPECT_EQ(w.mosaic.Width(), 1152);
    EXPECT_EQ(w.mosaic.Height(), 0);
    // A bitmap counts as empty here although its width is 1152, because it has no rows.
    EXPECT_TRUE(w.mosaic.Empty());
    EXPECT_EQ(w.grid.Height(), 1);
}

TEST(MakeMosaic, TooLargeAResultFailsBeforeAnythingIsAllocated) {
    Working w;
    TBitmap tall;
    tall.SetSize(1, 1000);
    EXPECT_THROW(w.Make(tall), EOutOfMemory);
    // Only heights are checked, since the sample's width is set before the sizes are known, as the
    // test of the empty picture shows.
    EXPECT_EQ(w.sample.Height(), 0);
    EXPECT_EQ(w.mosaic.Height(), 0);
}


// Every (colour, grey) pair, laid out as one long row with odd offsets and a ragged tail, through
// each kernel this processor runs.
TEST(TintKernels, EveryKernelDividesExactlyForEveryPair) {
    std::vector<uint8_t> colours, greys;
    // The grey runs through all its values before the colour advances, giving 65536 byte pairs.
    for (int c = 0; c < 256; ++c)
        for (int s = 0; s < 256; ++s) colours.push_back(uint8_t(c)), greys.push_back(uint8_t(s));
    struct Kernel {
        TintKernel run;
        const char* name;
    };
    std::vector<Kernel> kernels{{TintPortable, "portable"}};
    // The AVX2 kernel is added only where the processor has those instructions; calling it
    // elsewhere would stop the test program.
    if (Avx2Available()) kernels.push_back({TintAvx2, "avx2"});
    for (const auto& kernel : kernels)
        for (int offset : {0, 1, 7}) {
            // Leaves 65531, 65530 or 65524 bytes. None is a multiple of 32, so a kernel working in
            // 32-byte steps must finish with a partial one.
            const int bytes = int(colours.size()) - offset - 5;
            // The output keeps the full length, so the byte just past the run exists and can be
            // checked. It is written from its start while the inputs are shifted, so the two are
            // aligned differently.
            std::vector<uint8_t> out(colours.size(), 0xEE);
            kernel.run(colours.data() + offset, greys.data() + offset, out.data(), bytes);
            for (int i = 0; i < bytes; ++i)
                ASSERT_EQ(out[i], colours[i + offset] * greys[i + offset] / 255) << kernel.name << " at " << i;
            EXPECT_EQ(out[bytes], 0xEE) << kernel.name << ": wrote past the end";
        }
}

}  // namespace
}  // namespace velmira
