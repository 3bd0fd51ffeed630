// The mosaic generator: the picture shrunk to 24 pixels wide, made grey and contrast-stretched,
// is the tile; a copy 48 pixels wide gives one colour per tile; every tile is the grey pattern
// tinted by its colour, laid 48 to a row into a result 1152 pixels wide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Graphics.h"

namespace velmira {

inline constexpr int kTileWidth = 24;                        // width of the grey tile pattern
inline constexpr int kGridWidth = 48;                        // tiles in a row of the mosaic
inline constexpr int kMosaicWidth = kTileWidth * kGridWidth; // 1152

// The largest mosaic made. After a Make the window holds the picture, the mosaic and the view's
// copy of it (and, for a moment, the view's copy of the picture). A 64-bit program takes what one
// bitmap may hold: 1080 × 17000 gives a mosaic of 1152 × 284,635 pixels, 938 MiB. A 32-bit
// program takes 256 MiB, pictures up to about 8 times taller than wide: four such bitmaps are
// 1 GiB, which its address space holds in pieces of that size, where four of 1 GiB would not.
inline constexpr int64_t kMaxMosaicBytes =
    sizeof(void*) == 4 ? std::min(int64_t{256} << 20, TBitmap::kMaxPixelBytes) : TBitmap::kMaxPixelBytes;

struct TMosaicSizes {
    int h;  // tile height: trunc(24 ÷ W × H)
    int g;  // rows of tiles: trunc(48 ÷ W × H); always 2h or 2h + 1
};

// The shape of a mosaic other than the window's: tiles TileWidth pixels wide (the picture shrunk
// to that width), TilesPerRow of them in a row (the colour grid that wide). The window's mosaic
// is the default, 24 and 48.
struct TMosaicShape {
    int TileWidth = kTileWidth;
    int TilesPerRow = kGridWidth;
    int Width() const { return TileWidth * TilesPerRow; }
    bool operator==(const TMosaicShape&) const = default;
};
// The range each of the two numbers of a shape may take. At 4096 × 4096 one mosaic row is 48 MiB,
// so every shape in range leaves room for rows under the bound of a mosaic.
inline constexpr int kMinShapeValue = 1;
inline constexpr int kMaxShapeValue = 4096;

// h and g of a W × H picture, in x87 extended arithmetic. Raises EZeroDivide for a width of 0
// and EOutOfMemory, naming the size needed, when the mosaic would exceed kMaxMosaicBytes.
TMosaicSizes MosaicSizes(int width, int height);
// The same for another shape: h = trunc(TileWidth ÷ W × H), g = trunc(TilesPerRow ÷ W × H), in the
// same arithmetic, the mosaic TileWidth × TilesPerRow pixels wide. The shape must be in range.
TMosaicSizes MosaicSizes(int width, int height, const TMosaicShape& shape);

// The grey of a pixel: trunc(R × 0.3 + G × 0.59 + B × 0.11) with the double-precision weights
// and an extended-precision sum, computed by the equivalent integer rule.
inline int GreyOf(int blue, int green, int red) {
    int n = 30 * red + 59 * green + 11 * blue;
    int grey = n / 100;
    if (n % 100 == 0 && blue < 20 * red + 56 * green) --grey;
    return grey;
}

// The same grey by the floating-point formula itself (reference for the integer rule).
int GreyByFormula(int blue, int green, int red);

// The smallest height at which a picture this wide gives a mosaic of this shape any rows (a tile
// height and a number of rows of tiles both at least 1), by MosaicSizes' own arithmetic. The
// shape must be in range and the width at least 1.
int64_t LeastHeightWithRows(int width, const TMosaicShape& shape);
// What to say of a width × height picture whose mosaic of this shape has no rows: the height it
// would need.
std::string NoRowsMessage(int width, int height, const TMosaicShape& shape);

// Makes the mosaic of source into mosaicBitmap, using the three other working bitmaps as the
// window holds them. After a successful run sampleBitmap holds the contrast-stretched grey
// thumbnail (24 × h), gridBitmap the colour thumbnail (48 × g), tileBitmap the tile of the
// bottom-right grid pixel and mosaicBitmap the result, 1152 × (g × h).
// Raises EZeroDivide for an empty source (only sampleBitmap's width is set by then) and
// EDivByZero when every grey of the thumbnail is the same (the working bitmaps have their new
// sizes, sampleBitmap the unstretched greys and mosaicBitmap no tiles).
void MakeMosaic(const TGraphic& source, TBitmap& sampleBitmap, TBitmap& gridBitmap,
                TBitmap& tileBitmap, TBitmap& mosaicBitmap);

// The steps of MakeMosaic after the two stretches, for a caller that stretches the picture
// itself and wants the rows one at a time.

// The grey and contrast passes over a stretched 24 × h sample, in place. Returns false, leaving
// the unstretched greys, when every grey is the same (MakeMosaic raises EDivByZero then).
bool MakeGreyPattern(TBitmap& sample);

// The rows of the mosaic of a grey pattern (N × h) and a grid (M × g), made one at a time: tiles
// N pixels wide, M of them in a row, g rows of them. The window's mosaic has N = 24 and M = 48.
class TMosaicRows {
public:
    // Both bitmaps must outlive this and stay unchanged.
    TMosaicRows(const TBitmap& pattern, const TBitmap& grid);
    int Width() const { return FTileWidth * FTilesPerRow; }
    int Height() const { return FRows; }
    // Writes row (0 = top) of the mosaic, Width() pixels, to out. Rows of one band of tiles in
    // turn are quickest.
    void Row(int row, uint8_t* out);

    // Above this many bytes the pattern's rows are repeated across a mosaic row one at a time, as
    // they are needed, rather than all at the start.
    static constexpr size_t kGreyRowsBudget = size_t{8} << 20;

private:
    // Writes pattern row m repeated for every tile of a mosaic row.
    void RepeatPatternRow(int m, uint8_t* row) const;
    // Pattern row m repeated across a mosaic row.
    const uint8_t* GreyRow(int m);

    const TBitmap& FPattern;
    const TBitmap& FGrid;
    int FTileWidth, FTilesPerRow, FTileHeight, FRows;
    size_t FRowBytes;
    bool FAllGreyRows;               // FGreyRows holds every pattern row, or only FGreyRow
    std::vector<uint8_t> FGreyRows;  // pattern rows, each repeated for the tiles of a row
    int FGreyRow = -1;
    std::vector<uint8_t> FColours;   // the grid row of FBand, each colour over its tile's width
    int FBand = -1;
};

}  // namespace velmira
