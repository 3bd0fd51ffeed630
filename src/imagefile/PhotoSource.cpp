#include "PhotoSource.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "PhotoTags.h"
#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

namespace {

// What reading the picture keeps for each of its rows and columns besides their pixels: the
// rows to decode, where each goes, the picks of a stretch.
constexpr int64_t kRowBookkeepingBytes = 16;

bool StartsWith(const uint8_t* data, size_t size, const char* text, size_t at = 0) {
    const size_t length = std::strlen(text);
    return size >= at + length && std::memcmp(data + at, text, length) == 0;
}

// An ISO media file's first box, "ftyp": its major brand and the compatible brands after it.
TPhotoFormat SniffMediaBrand(const uint8_t* data, size_t size) {
    if (!StartsWith(data, size, "ftyp", 4)) return TPhotoFormat::Unknown;
    const auto brand = [&](size_t at, const char* name) { return StartsWith(data, size, name, at); };
    if (brand(8, "avif") || brand(8, "avis")) return TPhotoFormat::Avif;
    const char* kHeifBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"};
    bool heif = false;
    for (const char* name : kHeifBrands) heif = heif || brand(8, name);
    if (!heif) return TPhotoFormat::Unknown;
    // A generic HEIF brand with AVIF among the compatible ones is an AVIF file.
    for (size_t at = 16; at + 4 <= std::min<size_t>(size, kSniffBytes); at += 4)
        if (brand(at, "avif")) return TPhotoFormat::Avif;
    return TPhotoFormat::Heic;
}

const char* FormatName(TPhotoFormat format) {
    switch (format) {
        case TPhotoFormat::Unknown: break;
        case TPhotoFormat::Bitmap: return "Windows bitmap";
        case TPhotoFormat::Jpeg: return "JPEG";
        case TPhotoFormat::Png: return "PNG";
        case TPhotoFormat::Webp: return "WebP";
        case TPhotoFormat::Gif: return "GIF";
        case TPhotoFormat::Tiff: return "TIFF";
        case TPhotoFormat::Heic: return "HEIC";
        case TPhotoFormat::Avif: return "AVIF";
    }
    return "unknown";
}

// Which stored pixel shows at an upright one, for the eight orientations of the Exif tag (1 as
// stored, 6 needs a quarter turn clockwise, ...). Read forward, the same table places a stored
// pixel: mirror its stored coordinates, then swap them.
struct TInverse {
    bool swap;     // stored x comes from upright y, stored y from upright x
    bool mirrorX;  // stored x counted from the right
    bool mirrorY;  // stored y counted from the bottom
};
constexpr TInverse kInverse[9] = {
    {false, false, false},  // (unused)
    {false, false, false},  // 1: as stored
    {false, true, false},   // 2: mirrored left to right
    {false, true, true},    // 3: turned half round
    {false, false, true},   // 4: mirrored top to bottom
    {true, false, false},   // 5: mirrored along the main diagonal
    {true, false, true},    // 6: needs a quarter turn clockwise
    {true, true, true},     // 7: mirrored along the other diagonal
    {true, true, false},    // 8: needs a quarter turn anticlockwise
};

}  // namespace

TPhotoFormat SniffPhotoFormat(const uint8_t* data, size_t size) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return TPhotoFormat::Jpeg;
    if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0) return TPhotoFormat::Png;
    if (StartsWith(data, size, "RIFF") && StartsWith(data, size, "WEBP", 8)) return TPhotoFormat::Webp;
    if (StartsWith(data, size, "GIF87a") || StartsWith(data, size, "GIF89a")) return TPhotoFormat::Gif;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (StartsWith(data, size, "II") && size >= 4 && (data[2] == 42 || data[2] == 43) && data[3] == 0)
        return TPhotoFormat::Tiff;
    if (StartsWith(data, size, "MM") && size >= 4 && data[2] == 0 && (data[3] == 42 || data[3] == 43))
        return TPhotoFormat::Tiff;
    if (StartsWith(data, size, "BM")) return TPhotoFormat::Bitmap;
    return SniffMediaBrand(data, size);
}

TPhotoFormat SniffPhotoFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    uint8_t head[kSniffBytes];
    const int64_t got = file.Read(head, sizeof head);
    return SniffPhotoFormat(head, static_cast<size_t>(std::max<int64_t>(got, 0)));
}

std::string ReadFormatsText() {
    std::string reads = "Windows bitmap";
    const TPhotoFormat kRead[] = {TPhotoFormat::Jpeg, TPhotoFormat::Png, TPhotoFormat::Webp, TPhotoFormat::Gif,
                                  TPhotoFormat::Tiff};
    std::vector<const char*> names;
    for (TPhotoFormat f : kRead)
        if (ReadsPhotoFormat(f)) names.push_back(FormatName(f));
    for (size_t i = 0; i < names.size(); ++i) reads += (i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    return reads;
}

std::string UnreadableFormatMessage(const std::string& fileName, TPhotoFormat format) {
    const std::string reads = ReadFormatsText();
    if (format == TPhotoFormat::Heic || format == TPhotoFormat::Avif)
        return Format("\"%s\" is a %s picture, which this build does not read; it reads %s files",
                      {fileName, FormatName(format), reads});
    return Format("\"%s\" is not a picture this build reads: it reads %s files", {fileName, reads});
}

int64_t BoundedBitmapBytes(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return 0;
    const int64_t rowBytes = TBitmap::RowBytesFor(static_cast<int>(width));  // below 2^33
    return rowBytes > TBitmap::kMaxPixelBytes / height ? 0 : rowBytes * height;
}

bool ClaimsPastBound(const uint8_t* data, size_t size, uint64_t& width, uint64_t& height) {
    if (!wic::ReadClaimedSize(data, size, width, height) || width == 0 || height == 0) return false;
    if (width > INT32_MAX || height > INT32_MAX) return true;
    const auto w = static_cast<int64_t>(width), h = static_cast<int64_t>(height);
    return BoundedBitmapBytes(w, h) == 0 && BoundedBitmapBytes(h, w) == 0;
}

void RaisePictureTooLarge(const std::string& fileName, uint64_t width, uint64_t height) {
    throw EOutOfMemory(Format("\"%s\": a picture of %s pixels is too large (more than %d MiB)",
                              {fileName, std::to_string(width) + " × " + std::to_string(height),
                               std::to_string(TBitmap::kMaxPixelBytes >> 20)}));
}

void TPhotoSource::SetHeader(const std::string& fileName, int64_t width, int64_t height, int orientation,
                             int64_t decoderBytes) {
    if (width <= 0 || height <= 0)
        throw EDamagedGraphic(Format("\"%s\" gives its picture no size (%d × %d)",
                                     {fileName, std::to_string(width), std::to_string(height)}));
    if (orientation < 1 || orientation > 8) orientation = 1;
    const int64_t uprightWidth = orientation >= 5 ? height : width, uprightHeight = orientation >= 5 ? width : height;
    const std::string size = std::to_string(uprightWidth) + " × " + std::to_string(uprightHeight);
    const std::string bound = std::to_string(TBitmap::kMaxPixelBytes >> 20);
    if (BoundedBitmapBytes(uprightWidth, uprightHeight) == 0 ||
        Bytes({std::max(width, height), kRowBookkeepingBytes}) > TBitmap::kMaxPixelBytes)
        RaisePictureTooLarge(fileName, static_cast<uint64_t>(uprightWidth), static_cast<uint64_t>(uprightHeight));
    // The bitmap would fit, but not what its decoder holds on the way.
    if (decoderBytes < 0 || decoderBytes > TBitmap::kMaxPixelBytes)
        throw EOutOfMemory(Format("\"%s\": a picture of %s pixels in this layout is too large to decode (its "
                                  "decoder would need %d MiB, more than %d MiB)",
                                  {fileName, size, std::to_string((decoderBytes >> 20) + 1), bound}));
    FWidth = static_cast<int>(width);
    FHeight = static_cast<int>(height);
    FOrientation = orientation;
}

int64_t TPhotoSource::Bytes(std::initializer_list<int64_t> factors) {
    int64_t product = 1;
    for (int64_t factor : factors) {
        if (factor <= 0) return 0;
        if (product > INT64_MAX / factor) return INT64_MAX;
        product *= factor;
    }
    return product;
}

void TPhotoSource::ReadEveryRow(const TRowSink& take) {
    std::vector<int> rows(static_cast<size_t>(FHeight));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = static_cast<int>(y);
    ReadRows(rows, take);
}

std::unique_ptr<uint8_t[]> UnfilledBytes(size_t count) { return std::make_unique_for_overwrite<uint8_t[]>(count); }

TPixelPosition StoredPixel(int orientation, int width, int height, int x, int y) {
    const TInverse& turn = kInverse[orientation >= 1 && orientation <= 8 ? orientation : 1];
    int sx = turn.swap ? y : x, sy = turn.swap ? x : y;
    if (turn.mirrorX) sx = width - 1 - sx;
    if (turn.mirrorY) sy = height - 1 - sy;
    return {sx, sy};
}

TBitmap ReadWholePhoto(TPhotoSource& source) {
    const int width = source.Width(), height = source.Height(), orientation = source.Orientation();
    // The bitmap is made when the first row arrives: a file that declares a large picture and
    // fails before any of it is decoded costs no bitmap.
    TBitmap picture;
    std::vector<uint8_t*> uprightRows;
    const auto make = [&] {
        if (!picture.Empty()) return;
        picture.SetSize(source.UprightWidth(), source.UprightHeight());
        uprightRows.resize(static_cast<size_t>(picture.Height()));
        for (int y = 0; y < picture.Height(); ++y) uprightRows[static_cast<size_t>(y)] = picture.ScanLine(y);
    };
    if (orientation == 1) {
        source.ReadEveryRow([&](int y, const uint8_t* in) {
            make();
            std::memcpy(uprightRows[static_cast<size_t>(y)], in, static_cast<size_t>(width) * 3);
        });
        return picture;
    }
    // Stored pixel (x, y) goes where the upright pixel shows it: found from the upright side, once
    // a row, then one step in x of the stored row is a fixed step in the upright bitmap.
    const TInverse& turn = kInverse[orientation];
    source.ReadEveryRow([&](int sy, const uint8_t* in) {
        make();
        for (int sx = 0; sx < width; ++sx) {
            const int mx = turn.mirrorX ? width - 1 - sx : sx, my = turn.mirrorY ? height - 1 - sy : sy;
            const int ux = turn.swap ? my : mx, uy = turn.swap ? mx : my;
            std::memcpy(uprightRows[static_cast<size_t>(uy)] + size_t{3} * static_cast<size_t>(ux),
                        in + size_t{3} * static_cast<size_t>(sx), 3);
        }
    });
    return picture;
}

namespace {

// How one nearest-pixel stretch of the upright picture takes its pixels from the stored rows. An
// upright pixel's stored row follows from one of its two coordinates alone and its stored column
// from the other (which, depends on whether the orientation swaps them), so each output line
// along the first takes its pixels from one stored row, at the same stored columns: the plan
// holds a number per output line and column, never one per pixel.
class TStretchPlan {
public:
    TStretchPlan(const TPhotoSource& source, TBitmap& bitmap, int width, int height)
        : FBitmap(bitmap), FWidth(width), FHeight(height), FSwap(source.Orientation() >= 5) {
        const int uprightWidth = source.UprightWidth(), uprightHeight = source.UprightHeight();
        const auto stored = [&](int ux, int uy) {
            return StoredPixel(source.Orientation(), source.Width(), source.Height(), ux, uy);
        };
        // The stored row of each output row (or, swapped, of each output column), and the stored
        // column of each output column (or row).
        const int lines = FSwap ? width : height, across = FSwap ? height : width;
        FByRow.reserve(static_cast<size_t>(lines));
        for (int i = 0; i < lines; ++i) {
            const int storedRow = FSwap ? stored(NearestSourcePixel(i, width, uprightWidth), 0).y
                                        : stored(0, NearestSourcePixel(i, height, uprightHeight)).y;
            FByRow.push_back({storedRow, i});
        }
        std::sort(FByRow.begin(), FByRow.end());
        FColumns.reserve(static_cast<size_t>(across));
        for (int i = 0; i < across; ++i)
            FColumns.push_back(FSwap ? stored(0, NearestSourcePixel(i, height, uprightHeight)).x
                                     : stored(NearestSourcePixel(i, width, uprightWidth), 0).x);
    }

    // Appends the stored rows the stretch needs, ascending, each once.
    void AddRows(std::vector<int>& rows) const {
        for (const auto& [row, line] : FByRow)
            if (rows.empty() || rows.back() != row) rows.push_back(row);
    }

    // Places the pixels of stored row `row`; rows come ascending.
    void Take(int row, const uint8_t* pixels) {
        for (; FNext < FByRow.size() && FByRow[FNext].first < row; ++FNext) {
        }
        for (; FNext < FByRow.size() && FByRow[FNext].first == row; ++FNext) {
            const int line = FByRow[FNext].second;
            if (!FSwap) {
                uint8_t* out = FBitmap.ScanLine(line);
                for (int x = 0; x < FWidth; ++x)
                    std::memcpy(out + size_t{3} * static_cast<size_t>(x),
                                pixels + size_t{3} * static_cast<size_t>(FColumns[static_cast<size_t>(x)]), 3);
            } else {
                for (int y = 0; y < FHeight; ++y)
                    std::memcpy(FBitmap.ScanLine(y) + size_t{3} * static_cast<size_t>(line),
                                pixels + size_t{3} * static_cast<size_t>(FColumns[static_cast<size_t>(y)]), 3);
            }
        }
    }

private:
    TBitmap& FBitmap;
    int FWidth, FHeight;
    bool FSwap;
    std::vector<std::pair<int, int>> FByRow;  // stored row, output line; sorted
    std::vector<int> FColumns;                // the stored column of each output position along a line
    size_t FNext = 0;
};

}  // namespace

void StretchPhoto(TPhotoSource& source, TBitmap& pattern, int patternWidth, int patternHeight, TBitmap& grid,
                  int gridWidth, int gridHeight) {
    pattern.SetSize(patternWidth, patternHeight);
    grid.SetSize(gridWidth, gridHeight);
    TStretchPlan plans[] = {{source, pattern, patternWidth, patternHeight}, {source, grid, gridWidth, gridHeight}};
    std::vector<int> rows, merged;
    for (const TStretchPlan& plan : plans) {
        std::vector<int> own;
        plan.AddRows(own);
        merged.clear();
        std::set_union(rows.begin(), rows.end(), own.begin(), own.end(), std::back_inserter(merged));
        rows.swap(merged);
    }
    source.ReadRows(rows, [&](int row, const uint8_t* pixels) {
        for (TStretchPlan& plan : plans) plan.Take(row, pixels);
    });
}

}  // namespace velmira
