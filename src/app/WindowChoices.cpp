/*
 * Stateless helpers that turn what the user picks, types or has stored into checked values, and
 * those values back into captions and file names. For a save, a known extension in the name
 * outranks the filter entry, and the type settled that way supplies the extension of a name that
 * has none. Mosaic numbers from storage and from typed text meet the same range test, but a bad
 * stored one falls back to a default while a bad typed one yields no value.
 */
#include "WindowChoices.h"

#include <cctype>

#include "base/SysUtils.h"

namespace velmira {

int SaveAsFilterIndex(TImageFileType type) {
    for (size_t i = 0; i < std::size(kSaveAsTypes); ++i)
        if (kSaveAsTypes[i] == type) return static_cast<int>(i) + 1;
    // A type missing from the table selects the first entry, so the dialog still gets a valid
    // index.
    return 1;
}

std::optional<TImageFileType> ImageFileTypeNamed(const std::string& fileName) {
    const std::string extension = ExtractFileExt(fileName);
    if (SameTextAscii(extension, ".bmp")) return TImageFileType::Bitmap;
    if (SameTextAscii(extension, ".png")) return TImageFileType::Png;
    if (SameTextAscii(extension, ".jpg") || SameTextAscii(extension, ".jpeg")) return TImageFileType::Jpeg;
    return std::nullopt;
}

TImageFileType SaveAsTypeOf(const std::string& fileName, int filterIndex) {
    if (const auto named = ImageFileTypeNamed(fileName)) return *named;
    // The bounds are tested before the subtraction: entry 3 reads index 2, Jpeg, while 0 or 4
    // would read outside the table.
    if (filterIndex >= 1 && filterIndex <= static_cast<int>(std::size(kSaveAsTypes)))
        return kSaveAsTypes[filterIndex - 1];
    return TImageFileType::Bitmap;
}

const char* ExtensionOf(TImageFileType type) {
    switch (type) {
        case TImageFileType::Png: return "png";
        case TImageFileType::Jpeg: return "jpg";
        default: return "bmp";
    }
}

std::string SaveAsFileName(const std::string& fileName, TImageFileType type) {
    // An unknown extension counts too: "a.txt" keeps its name, although SaveAsTypeOf takes its
    // type from the filter entry.
    if (!ExtractFileExt(fileName).empty()) return fileName;
    return fileName + "." + ExtensionOf(type);
}

std::string SuggestedMosaicName(const std::string& picturePath, TImageFileType type) {
    if (picturePath.empty()) return {};
    const size_t slash = picturePath.find_last_of("\\/");
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = picturePath.substr(nameAt);
    const size_t dot = name.find_last_of('.');
    // The dot is sought in the name alone, so one in a folder cuts nothing. "a.b.jpg" gives "a.b",
    // and ".jpg" stays whole rather than leaving an empty stem.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return picturePath.substr(0, nameAt) + stem + "-mosaic." + ExtensionOf(type);
}

int SizeChoiceOf(const TMosaicShape& shape) {
    for (size_t i = 0; i < std::size(kSizeChoices); ++i)
        if (kSizeChoices[i].Shape == shape) return static_cast<int>(i);
    return -1;
}

namespace {
bool NumberInRange(int64_t value) { return value >= kMinShapeValue && value <= kMaxShapeValue; }
}  // namespace

bool ShapeInRange(const TMosaicShape& shape) {
    return NumberInRange(shape.TileWidth) && NumberInRange(shape.TilesPerRow);
}

TMosaicShape ShapeFromStored(std::optional<uint32_t> tileWidth, std::optional<uint32_t> tilesPerRow) {
    TMosaicShape shape;
    // The range is tested in 64 bits before the cast, so 4294967295 cannot slip through as -1.
    // Each number is judged alone.
    if (tileWidth && NumberInRange(*tileWidth)) shape.TileWidth = static_cast<int>(*tileWidth);
    if (tilesPerRow && NumberInRange(*tilesPerRow)) shape.TilesPerRow = static_cast<int>(*tilesPerRow);
    return shape;
}

std::optional<int> ParseShapeNumber(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    // Nine digits at most keep the value within an int; leading zeros count towards the nine.
    if (begin == end || end - begin > 9) return std::nullopt;
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        // The cast matters because isdigit is undefined for negative char values, which bytes of
        // UTF-8 text can be. Signs are refused here as well.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (!NumberInRange(value)) return std::nullopt;
    return static_cast<int>(value);
}

std::string CustomSizeText(const std::string& tileWidth, const std::string& tilesPerRow) {
    const auto n = ParseShapeNumber(tileWidth), m = ParseShapeNumber(tilesPerRow);
    if (!n || !m)
        return "Each number must be a whole number from " + std::to_string(kMinShapeValue) + " to " +
               std::to_string(kMaxShapeValue);
    // Widening the first factor makes the product 64-bit: 24 and 48 give 1152.
    return "Mosaic width: " + std::to_string(int64_t{*n} * *m) + " px";
}

std::string StatusText(int shownWidth, int shownHeight, bool mosaicShown, const TMosaicShape& shape, bool fit,
                       int64_t leastHeight) {
    std::string text;
    if (shownWidth > 0 && shownHeight > 0)
        text = (mosaicShown ? "Mosaic " : "Picture ") + std::to_string(shownWidth) + " × " +
               std::to_string(shownHeight) + " px";
    else if (mosaicShown && leastHeight > 0)
        text = "The mosaic has no rows: for its size the picture needs a height of at least " +
               std::to_string(leastHeight) + " px";
    else
        text = "No picture";
    const int choice = SizeChoiceOf(shape);
    text += "    Mosaic size: ";
    // A shape of 30 and 40 matches no named size and reads "Custom (30 × 40 = 1200 px)".
    text += choice >= 0 ? std::string(kSizeChoices[choice].Caption)
                        : "Custom (" + std::to_string(shape.TileWidth) + " × " + std::to_string(shape.TilesPerRow) +
                              " = " + std::to_string(int64_t{shape.TileWidth} * shape.TilesPerRow) + " px)";
    if (fit) text += "    Fit to window";
    return text;
}

std::optional<std::string> PictureFromArguments(const std::vector<std::string>& arguments) {
    // An empty first argument is not skipped in favour of a later one.
    if (arguments.empty() || arguments.front().empty()) return std::nullopt;
    return arguments.front();
}

}  // namespace velmira
