#include "Mosaic.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Tint.h"
#include "X87.h"

namespace velmira {

namespace {

constexpr int kRowBytes = kMosaicWidth * 3;  // one mosaic row: 48 tiles of 24 pixels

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

TMosaicSizes MosaicSizes(int width, int height) {
    if (width == 0) throw EZeroDivide(std::string(kZeroDivideMessage));
    X87ExtendedPrecision precision;
    // volatile keeps each step in memory as an 80-bit value, so no compiler folds or reorders
    // the two roundings that decide the result.
    volatile long double q = 24.0L / static_cast<long double>(width);
    volatile long double p = q * static_cast<long double>(height);
    volatile long double q2 = 48.0L / static_cast<long double>(width);
    volatile long double p2 = q2 * static_cast<long double>(height);
    const int64_t h = Truncate(p), g = Truncate(p2);
    constexpr int64_t kMaxRows = kMaxMosaicBytes / kRowBytes;
    if (h > kMaxRows || g > kMaxRows || g * h > kMaxRows) {
        // g × h may pass 2^63 here; the message needs only its digits.
        char rows[64], mib[64];
        const long double product = static_cast<long double>(g) * static_cast<long double>(h);
        std::snprintf(rows, sizeof rows, "%.0Lf", product);
        std::snprintf(mib, sizeof mib, "%.0Lf", product * kRowBytes / (1 << 20));
        throw EOutOfMemory(
            "The mosaic of a %d × %d picture would be %d × %s pixels (%s MiB); the largest mosaic "
            "that can be made is %d MiB",
            {std::to_string(width), std::to_string(height), std::to_string(kMosaicWidth), rows, mib,
             std::to_string(kMaxMosaicBytes >> 20)});
    }
    return {static_cast<int>(h), static_cast<int>(g)};
}

std::string NoRowsMessage(int width, int height) {
    return Format(
        "The mosaic has no rows: the picture is too flat (%d × %d); it needs a height of at least one "
        "24th of its width",
        {std::to_string(width), std::to_string(height)});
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
// over its tile's 24 pixels) by a row of greys (the pattern row repeated 48 times). Both are
// laid out as 3456 bytes, so the kernel is one straight loop over bytes.
TMosaicRows::TMosaicRows(const TBitmap& pattern, const TBitmap& grid)
    : FGrid(grid), FTileHeight(pattern.Height()), FRows(pattern.Height() * grid.Height()),
      FGreyRows(static_cast<size_t>(pattern.Height()) * kRowBytes), FColours(kRowBytes) {
    for (int m = 0; m < FTileHeight; ++m) {
        uint8_t* row = FGreyRows.data() + static_cast<size_t>(m) * kRowBytes;
        std::memcpy(row, pattern.ScanLine(m), kTileWidth * 3);
        for (int l = 1; l < kGridWidth; ++l) std::memcpy(row + l * kTileWidth * 3, row, kTileWidth * 3);
    }
}

void TMosaicRows::Row(int row, uint8_t* out) {
    if (row < 0 || row >= FRows) throw EInvalidGraphicOperation("Scan line index out of range");
    const int band = row / FTileHeight, m = row % FTileHeight;
    if (band != FBand) {
        const uint8_t* gridRow = FGrid.ScanLine(band);
        for (int l = 0; l < kGridWidth; ++l)
            for (int n = 0; n < kTileWidth; ++n) std::memcpy(&FColours[(l * kTileWidth + n) * 3], gridRow + l * 3, 3);
        FBand = band;
    }
    static const TintKernel TintRow = BestTintKernel();
    TintRow(FColours.data(), FGreyRows.data() + static_cast<size_t>(m) * kRowBytes, out, kRowBytes);
}

}  // namespace velmira
