#include "Mosaic.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Tint.h"
#include "X87.h"

namespace velmira {

namespace {

int64_t Truncate(long double value) { return static_cast<int64_t>(value); }

// The weights are the doubles nearest to 0.3, 0.59 and 0.11, widened to extended precision.
const long double kRedWeight = 0.3, kGreenWeight = 0.59, kBlueWeight = 0.11;

}  // namespace

int GreyByFormula(int blue, int green, int red) {
    X87ExtendedPrecision precision;
    volatile long double sum = static_cast<long double>(red) * kRedWeight +
                               static_cast<long double>(green) * kGreenWeight;
    volatile long double grey = sum + static_cast<long double>(blue) * kBlueWeight;
    return static_cast<int>(Truncate(grey));
}

TMosaicSizes MosaicSizes(int width, int height) { return MosaicSizes(width, height, TMosaicShape{}); }

namespace {

// trunc(n ÷ width × height) in x87 extended arithmetic: the tile height (n = TileWidth) or the
// rows of tiles (n = TilesPerRow). The caller holds X87ExtendedPrecision.
int64_t ScaledSide(int n, int width, int64_t height) {
    // volatile keeps each step in memory as an 80-bit value, so no compiler folds or reorders
    // the two roundings that decide the result.
    volatile long double q = static_cast<long double>(n) / static_cast<long double>(width);
    volatile long double p = q * static_cast<long double>(height);
    return Truncate(p);
}

}  // namespace

TMosaicSizes MosaicSizes(int width, int height, const TMosaicShape& shape) {
    if (width == 0) throw EZeroDivide(std::string(kZeroDivideMessage));
    X87ExtendedPrecision precision;
    const int64_t h = ScaledSide(shape.TileWidth, width, height), g = ScaledSide(shape.TilesPerRow, width, height);
    // The rows as a bitmap and a bitmap file hold them, padded to four bytes.
    const int64_t rowBytes = TBitmap::RowBytesFor(shape.Width());
    const int64_t maxRows = kMaxMosaicBytes / rowBytes;
    if (h > maxRows || g > maxRows || g * h > maxRows) {
        // g × h may pass 2^63 here; the message needs only its digits.
        char rows[64], mib[64];
        const long double product = static_cast<long double>(g) * static_cast<long double>(h);
        std::snprintf(rows, sizeof rows, "%.0Lf", product);
        std::snprintf(mib, sizeof mib, "%.0Lf", product * static_cast<long double>(rowBytes) / (1 << 20));
        throw EOutOfMemory(
            "The mosaic of a %d × %d picture would be %d × %s pixels (%s MiB); the largest mosaic "
            "that can be made is %d MiB",
            {std::to_string(width), std::to_string(height), std::to_string(shape.Width()), rows, mib,
             std::to_string(kMaxMosaicBytes >> 20)});
    }
    return {static_cast<int>(h), static_cast<int>(g)};
}

int64_t LeastHeightWithRows(int width, const TMosaicShape& shape) {
    if (width <= 0) return 1;
    X87ExtendedPrecision precision;
    // Both sides grow with the height, and the narrower of the two numbers gives the smaller one:
    // the mosaic has rows from the first height at which that side reaches 1. By exact arithmetic
    // that is ceil(W ÷ n); the roundings of n ÷ W and of the product may put it one higher (1 ÷ 41
    // × 41 comes out just below 1), so the neighbours are tried with the arithmetic itself.
    const int n = std::min(shape.TileWidth, shape.TilesPerRow);
    int64_t height = (int64_t{width} + n - 1) / n;
    while (height > 1 && ScaledSide(n, width, height - 1) >= 1) --height;
    while (ScaledSide(n, width, height) < 1) ++height;
    return height;
}

std::string NoRowsMessage(int width, int height, const TMosaicShape& shape) {
    return Format(
        "The mosaic has no rows: the picture is too flat (%d × %d); with tiles %d pixels wide, %d to a row, "
        "it needs a height of at least %d pixels",
        {std::to_string(width), std::to_string(height), std::to_string(shape.TileWidth),
         std::to_string(shape.TilesPerRow), std::to_string(LeastHeightWithRows(width, shape))});
}

namespace {

// Grey pass: every pixel of the thumbnail becomes its grey; returns the smallest and largest.
void GreyPass(TBitmap& sample, int& smallest, int& largest) {
    for (int y = 0; y < sample.Height(); ++y) {
        uint8_t* p = sample.ScanLine(y);
        for (int x = 0; x < sample.Width(); ++x, p += 3) {
            int grey = GreyOf(p[0], p[1], p[2]);
            p[0] = p[1] = p[2] = static_cast<uint8_t>(grey);
            if (grey > largest) largest = grey;
            if (grey < smallest) smallest = grey;
        }
    }
}

// Contrast pass: stretches the greys so that smallest becomes 0 and largest 255.
void ContrastPass(TBitmap& sample, int smallest, int largest) {
    const int range = largest - smallest;
    for (int y = 0; y < sample.Height(); ++y) {
        uint8_t* p = sample.ScanLine(y);
        for (int x = 0; x < sample.Width(); ++x, p += 3) {
            int v = ((p[0] - smallest) * 255) / range;
            p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
        }
    }
}

// The tile bitmap ends holding the tile of the last grid pixel, as if every tile had passed
// through it.
void LastTile(const TBitmap& pattern, const TBitmap& grid, TBitmap& tile, int h, int g) {
    if (g == 0) return;
    const TintKernel TintRow = BestTintKernel();
    const uint8_t* last = grid.ScanLine(g - 1) + (kGridWidth - 1) * 3;
    uint8_t lastColours[kTileWidth * 3];
    for (int n = 0; n < kTileWidth; ++n) std::memcpy(lastColours + n * 3, last, 3);
    for (int m = 0; m < h; ++m) TintRow(lastColours, pattern.ScanLine(m), tile.ScanLine(m), kTileWidth * 3);
}

}  // namespace

void MakeMosaic(const TGraphic& source, TBitmap& sampleBitmap, TBitmap& gridBitmap,
                TBitmap& tileBitmap, TBitmap& mosaicBitmap) {
    const int height = source.Height();
    const int width = source.Width();

    sampleBitmap.SetWidth(kTileWidth);
    const TMosaicSizes sizes = MosaicSizes(width, height);
    const int h = sizes.h, g = sizes.g;
    sampleBitmap.SetHeight(h);
    sampleBitmap.SetPixelFormat(TPixelFormat::pf24bit);
    sampleBitmap.Canvas().StretchDraw({0, 0, kTileWidth, h}, source);

    tileBitmap.SetWidth(kTileWidth);
    tileBitmap.SetHeight(h);
    tileBitmap.SetPixelFormat(TPixelFormat::pf24bit);

    gridBitmap.SetWidth(kGridWidth);
    gridBitmap.SetHeight(g);
    gridBitmap.SetPixelFormat(TPixelFormat::pf24bit);
    gridBitmap.Canvas().StretchDraw({0, 0, kGridWidth, g}, source);

    // The mosaic is sized only after the grey pass, which does not touch it, so that on success
    // it is allocated once and written once: every pixel of it is covered by a tile. On failure
    // it is sized as the tiling would have found it, keeping what the resize keeps.
    int smallest = 255, largest = 0;
    GreyPass(sampleBitmap, smallest, largest);
    const int rows = g * h;
    if (!sampleBitmap.Empty() && largest == smallest) {
        mosaicBitmap.SetWidth(kMosaicWidth);
        mosaicBitmap.SetHeight(rows);
        throw EDivByZero(std::string(kDivByZeroMessage));
    }
    // Pixels shared with a copy (the one on show) are left to the copy rather than copied first.
    if (mosaicBitmap.Width() != kMosaicWidth || mosaicBitmap.Height() != rows || mosaicBitmap.SharesPixels())
        mosaicBitmap.NewUninitialised(kMosaicWidth, rows);
    mosaicBitmap.SetPixelFormat(TPixelFormat::pf24bit);

    ContrastPass(sampleBitmap, smallest, largest);
    TMosaicRows mosaicRows(sampleBitmap, gridBitmap);
    for (int row = 0; row < rows; ++row) mosaicRows.Row(row, mosaicBitmap.ScanLine(row));
    LastTile(sampleBitmap, gridBitmap, tileBitmap, h, g);
}

bool MakeGreyPattern(TBitmap& sample) {
    int smallest = 255, largest = 0;
    GreyPass(sample, smallest, largest);
    if (!sample.Empty() && largest == smallest) return false;
    ContrastPass(sample, smallest, largest);
    return true;
}

// One mosaic row is the elementwise tint of a row of tile colours (each grid colour repeated
// over its tile's N pixels) by a row of greys (the pattern row repeated M times). Both are laid
// out as the mosaic row's 3 × N × M bytes, so the kernel is one straight loop over bytes.
TMosaicRows::TMosaicRows(const TBitmap& pattern, const TBitmap& grid)
    : FPattern(pattern), FGrid(grid), FTileWidth(pattern.Width()), FTilesPerRow(grid.Width()),
      FTileHeight(pattern.Height()), FRows(pattern.Height() * grid.Height()),
      FRowBytes(static_cast<size_t>(pattern.Width()) * static_cast<size_t>(grid.Width()) * 3),
      FAllGreyRows(FRowBytes * static_cast<size_t>(pattern.Height()) <= kGreyRowsBudget),
      FGreyRows(FAllGreyRows ? FRowBytes * static_cast<size_t>(pattern.Height()) : FRowBytes), FColours(FRowBytes) {
    if (FAllGreyRows)
        for (int m = 0; m < FTileHeight; ++m) RepeatPatternRow(m, FGreyRows.data() + static_cast<size_t>(m) * FRowBytes);
}

void TMosaicRows::RepeatPatternRow(int m, uint8_t* row) const {
    const size_t tileBytes = static_cast<size_t>(FTileWidth) * 3;
    std::memcpy(row, FPattern.ScanLine(m), tileBytes);
    for (int l = 1; l < FTilesPerRow; ++l) std::memcpy(row + static_cast<size_t>(l) * tileBytes, row, tileBytes);
}

const uint8_t* TMosaicRows::GreyRow(int m) {
    if (FAllGreyRows) return FGreyRows.data() + static_cast<size_t>(m) * FRowBytes;
    if (FGreyRow != m) {
        RepeatPatternRow(m, FGreyRows.data());
        FGreyRow = m;
    }
    return FGreyRows.data();
}

void TMosaicRows::Row(int row, uint8_t* out) {
    if (row < 0 || row >= FRows) throw EInvalidGraphicOperation("Scan line index out of range");
    const int band = row / FTileHeight, m = row % FTileHeight;
    if (band != FBand) {
        const uint8_t* gridRow = FGrid.ScanLine(band);
        for (int l = 0; l < FTilesPerRow; ++l)
            for (int n = 0; n < FTileWidth; ++n)
                std::memcpy(&FColours[(static_cast<size_t>(l) * FTileWidth + n) * 3], gridRow + l * 3, 3);
        FBand = band;
    }
    static const TintKernel TintRow = BestTintKernel();
    TintRow(FColours.data(), GreyRow(m), out, static_cast<int>(FRowBytes));
}

}  // namespace velmira
