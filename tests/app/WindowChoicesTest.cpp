// The window's choices that need no window: the Save As type, the mosaic sizes and their stored
// form, the Custom dialog's numbers and the command line.
#include <gtest/gtest.h>

#include "app/WindowChoices.h"

namespace velmira {
namespace {

// A known extension decides in any letter case. Otherwise the filter does, counted from 1: bitmap,
// PNG, JPEG, with 0 and 4 falling back to bitmap.
TEST(WindowChoices, TheSaveAsTypeIsTheTypedExtensionsElseTheFiltersEntry) {
    struct {
        const char* name;
        int filter;
        TImageFileType type;
        // An extension is added only to a name without one: "a.gif" with filter 2 is written as
        // PNG yet keeps its name, and the dot in "dir.png\\a" belongs to the folder.
        const char* written;
    } cases[] = {
        {"a.png", 1, TImageFileType::Png, "a.png"},     {"a.PnG", 3, TImageFileType::Png, "a.PnG"},
        {"a.jpg", 2, TImageFileType::Jpeg, "a.jpg"},    {"a.JPEG", 1, TImageFileType::Jpeg, "a.JPEG"},
        {"a.bmp", 3, TImageFileType::Bitmap, "a.bmp"},  {"a.gif", 2, TImageFileType::Png, "a.gif"},
        {"a.txt", 3, TImageFileType::Jpeg, "a.txt"},    {"a", 2, TImageFileType::Png, "a.png"},
        {"a", 3, TImageFileType::Jpeg, "a.jpg"},        {"a", 1, TImageFileType::Bitmap, "a.bmp"},
        {"a", 0, TImageFileType::Bitmap, "a.bmp"},      {"a", 4, TImageFileType::Bitmap, "a.bmp"},
        {"dir.png\\a", 1, TImageFileType::Bitmap, "dir.png\\a.bmp"},
    };
    for (const auto& c : cases) {
        const TImageFileType type = SaveAsTypeOf(c.name, c.filter);
        EXPECT_EQ(type, c.type) << c.name << " with filter " << c.filter;
        EXPECT_EQ(SaveAsFileName(c.name, type), c.written) << c.name;
    }
    // "x" has no extension, so the type can come back only through the filter's number. This ties
    // SaveAsFilterIndex to SaveAsTypeOf.
    for (TImageFileType type : kSaveAsTypes) EXPECT_EQ(SaveAsTypeOf("x", SaveAsFilterIndex(type)), type);
}

TEST(WindowChoices, TheNamedSizesAreTheirWidthsInPixels) {
    // An assertion that stops the test, as the next line reads the first entry.
    ASSERT_EQ(std::size(kSizeChoices), 3u);
    EXPECT_EQ(kSizeChoices[0].Shape, TMosaicShape{}) << "the first is the default";
    for (const TSizeChoice& choice : kSizeChoices) {
        const std::string caption = choice.Caption;
        // The caption's number must equal the computed width, such as 24 × 48 = 1152, so changing
        // a shape means changing its caption too.
        EXPECT_NE(caption.find("(" + std::to_string(choice.Shape.Width()) + " px)"), std::string::npos) << caption;
        EXPECT_TRUE(ShapeInRange(choice.Shape));
    }
    EXPECT_EQ(SizeChoiceOf({72, 48}), 2);
    // Both shapes are 3456 px wide, but a choice is matched by its two numbers and not by their
    // product. -1 means that no named size fits.
    EXPECT_EQ(SizeChoiceOf({48, 72}), -1);
}

// Each number falls back on its own: a tile width of 4097 becomes 24 while the 30 beside it stays.
// The range is 1 to 4096, both ends included.
TEST(WindowChoices, AStoredValueMissingOrOutOfRangeMeansItsDefault) {
    struct {
        std::optional<uint32_t> tileWidth, tilesPerRow;
        TMosaicShape shape;
    } cases[] = {
        {std::nullopt, std::nullopt, {24, 48}}, {72, 48, {72, 48}},        {1, 4096, {1, 4096}},
        {0, 48, {24, 48}},                      {4097, 30, {24, 30}},      {72, std::nullopt, {72, 48}},
        {0xFFFFFFFFu, 0x80000000u, {24, 48}},   {std::nullopt, 5, {24, 5}},
    };
    for (const auto& c : cases) {
        const TMosaicShape shape = ShapeFromStored(c.tileWidth, c.tilesPerRow);
        // A missing value prints as 0 in the message, the same as a stored 0.
        EXPECT_EQ(shape, c.shape) << c.tileWidth.value_or(0) << " " << c.tilesPerRow.value_or(0);
    }
}

// Spaces around a number are accepted, but the whole text must be the number: "1e3" is refused and
// not read as 1. Eleven digits, too many for an int, give no value either.
TEST(WindowChoices, TheCustomDialogTakesWholeNumbersInRangeAndShowsTheWidth) {
    struct {
        const char* text;
        std::optional<int> value;
    } numbers[] = {{"24", 24}, {" 4096 ", 4096}, {"1", 1},     {"0", std::nullopt},   {"4097", std::nullopt},
                   {"", std::nullopt}, {"-3", std::nullopt}, {"1e3", std::nullopt}, {"99999999999", std::nullopt}};
    for (const auto& n : numbers) EXPECT_EQ(ParseShapeNumber(n.text), n.value) << '"' << n.text << '"';
    EXPECT_EQ(CustomSizeText("72", "48"), "Mosaic width: 3456 px");
    EXPECT_EQ(CustomSizeText("4096", "4096"), "Mosaic width: 16777216 px");
    // One bad field is enough to replace the width with the rule for both.
    EXPECT_EQ(CustomSizeText("72", "0"), "Each number must be a whole number from 1 to 4096");
}

TEST(WindowChoices, TheStatusLineNamesWhatIsShownAndTheSize) {
    // An empty shape is the default one, 24 × 48, hence "Screen".
    EXPECT_EQ(StatusText(0, 0, false, {}, false), "No picture    Mosaic size: Screen (1152 px)");
    // Only the last extension after the last separator is cut: "photo.tar.gz" keeps ".tar", the
    // dot in "a.b" stays, and the leading dot of ".hidden" starts no extension. Without a picture
    // nothing is offered.
    const struct {
        const char* picture;
        TImageFileType type;
        const char* offered;
    } names[] = {{"C:\\Pictures\\IMG_0412.JPG", TImageFileType::Png, "C:\\Pictures\\IMG_0412-mosaic.png"},
                 {"D:\\a.b\\scan", TImageFileType::Jpeg, "D:\\a.b\\scan-mosaic.jpg"},
                 {"/home/u/.hidden", TImageFileType::Bitmap, "/home/u/.hidden-mosaic.bmp"},
                 {"photo.tar.gz", TImageFileType::Png, "photo.tar-mosaic.png"},
                 {"", TImageFileType::Png, ""}};
    for (const auto& n : names) EXPECT_EQ(SuggestedMosaicName(n.picture, n.type), n.offered) << n.picture;
    // The last argument is the height named in the message. It matters only for a mosaic without
    // rows, as the next check shows by passing the same 42 without a mosaic.
    EXPECT_EQ(StatusText(0, 0, true, {}, false, 42),
              "The mosaic has no rows: for its size the picture needs a height of at least 42 px    Mosaic size: Screen "
              "(1152 px)");
    EXPECT_EQ(StatusText(0, 0, false, {}, false, 42), "No picture    Mosaic size: Screen (1152 px)")
        << "a picture opened since shows as a picture";
    EXPECT_EQ(StatusText(320, 240, false, {72, 48}, false), "Picture 320 × 240 px    Mosaic size: A3 poster (3456 px)");
    // The size shown comes from the first two arguments and the 70 px from the shape, so the two
    // may differ.
    EXPECT_EQ(StatusText(1152, 1104, true, {10, 7}, true),
              "Mosaic 1152 × 1104 px    Mosaic size: Custom (10 × 7 = 70 px)    Fit to window");
}

TEST(WindowChoices, TheCommandLinesFirstNameIsThePicture) {
    EXPECT_EQ(PictureFromArguments({}), std::nullopt);
    EXPECT_EQ(PictureFromArguments({"C:\\p.jpg"}), "C:\\p.jpg");
    // The space doesn't split the name, and the second name is ignored.
    EXPECT_EQ(PictureFromArguments({"C:\\a b.png", "C:\\c.png"}), "C:\\a b.png");
    // An empty argument counts as no picture.
    EXPECT_EQ(PictureFromArguments({""}), std::nullopt);
}

}  // namespace
}  // namespace velmira
