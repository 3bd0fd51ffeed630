// The window's choices that need no window: the type a saved picture is written in, the mosaic
// sizes offered and their stored form, and the picture named on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imagefile/ImageWriter.h"
#include "mosaic/Mosaic.h"

namespace velmira {

// ---- Save As ----

// The types of the Save As dialog, in the order of its filter (the dialog counts them from 1).
inline constexpr TImageFileType kSaveAsTypes[] = {TImageFileType::Bitmap, TImageFileType::Png, TImageFileType::Jpeg};
inline constexpr const char* kSaveAsFilter =
    "Windows bitmap (*.bmp)|*.bmp|PNG (*.png)|*.png|JPEG (*.jpg; *.jpeg)|*.jpg;*.jpeg";
// The filter entry (from 1) of a type.
int SaveAsFilterIndex(TImageFileType type);
// The type a name's extension asks for, in any case: ".bmp", ".png", ".jpg" or ".jpeg"; none for
// any other extension or none.
std::optional<TImageFileType> ImageFileTypeNamed(const std::string& fileName);
// The type a file chosen in the Save As dialog is written in: the one its extension names when it
// names one of the three, else the one of the filter entry chosen (from 1; out of range: bitmap).
TImageFileType SaveAsTypeOf(const std::string& fileName, int filterIndex);
// The name written: fileName as typed, with the type's extension added when it has none at all.
std::string SaveAsFileName(const std::string& fileName, TImageFileType type);
// The default extension of a type, without its dot.
const char* ExtensionOf(TImageFileType type);
// The name Save As offers for the mosaic of the picture at picturePath: "PICTURE-mosaic.EXT" in
// the picture's folder; empty when there is no picture path.
std::string SuggestedMosaicName(const std::string& picturePath, TImageFileType type);

// ---- Mosaic size ----

// A mosaic size the window offers by name.
struct TSizeChoice {
    const char* Caption;
    TMosaicShape Shape;
};
inline constexpr TSizeChoice kSizeChoices[] = {
    {"Screen (1152 px)", {24, 48}},
    {"A4 print (2304 px)", {48, 48}},
    {"A3 poster (3456 px)", {72, 48}},
};
inline constexpr const char* kCustomSizeCaption = "Custom…";
// The named choice of a shape, or -1 when it is none of them.
int SizeChoiceOf(const TMosaicShape& shape);
// Whether both numbers are in kMinShapeValue..kMaxShapeValue.
bool ShapeInRange(const TMosaicShape& shape);

// The shape stored as two numbers (TileWidth, TilesPerRow): each that is missing or out of range
// stands for its default.
TMosaicShape ShapeFromStored(std::optional<uint32_t> tileWidth, std::optional<uint32_t> tilesPerRow);

// A number typed in the Custom dialog: digits only, surrounding blanks allowed, within range.
std::optional<int> ParseShapeNumber(const std::string& text);
// What the Custom dialog says of the two numbers typed: "Mosaic width: 1152 px", or why they
// do not make a size.
std::string CustomSizeText(const std::string& tileWidth, const std::string& tilesPerRow);

// The text of the status line for a shown picture and the chosen shape. A mosaic made without rows
// (a picture too flat for its size) says so, with leastHeight, the height that gives it rows.
std::string StatusText(int shownWidth, int shownHeight, bool mosaicShown, const TMosaicShape& shape, bool fit,
                       int64_t leastHeight = 0);

// ---- Command line ----

// The picture to open from the program's arguments (the program's own name not among them): the
// first one, or none.
std::optional<std::string> PictureFromArguments(const std::vector<std::string>& arguments);

}  // namespace velmira
