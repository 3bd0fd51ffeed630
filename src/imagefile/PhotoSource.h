// Photos read through the format library of each format (native build): a source that tells the
// picture's size and orientation from its header, then decodes the rows asked for. The console
// tool reads only the rows and columns its mosaic samples, or the whole picture, through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/Graphics.h"
#include "base/SysUtils.h"

namespace velmira {

// The formats a file's first bytes show. Bitmap files have a reader of their own; HEIC and AVIF
// are recognised only to say that this build does not read them.
enum class TPhotoFormat { Unknown, Bitmap, Jpeg, Png, Webp, Gif, Tiff, Heic, Avif };

// Bytes at the start of a file that SniffPhotoFormat needs to tell every format.
inline constexpr size_t kSniffBytes = 32;

TPhotoFormat SniffPhotoFormat(const uint8_t* data, size_t size);
// The format of the file, by its first bytes; Unknown for a file too short to tell. Raises
// EFOpenError when the file cannot be opened.
TPhotoFormat SniffPhotoFile(const std::string& fileName);
// Whether this build reads files of that format (bitmaps included).
bool ReadsPhotoFormat(TPhotoFormat format);
// The formats this build reads, for messages: "Windows bitmap, JPEG, PNG, WebP, GIF and TIFF".
std::string ReadFormatsText();
// The message for a file whose first bytes show no format this build reads.
std::string UnreadableFormatMessage(const std::string& fileName, TPhotoFormat format);

// The bytes of the 24-bit bitmap of a picture width × height, its rows padded to four bytes, or 0
// when it has no size or the bitmap would pass TBitmap::kMaxPixelBytes: the bound of every
// picture the readers open, and of the import filter's bitmaps.
int64_t BoundedBitmapBytes(int64_t width, int64_t height);

// Whether the header among the first bytes of a file (a JPEG's frame, a PNG's header, a GIF's first
// frame, a TIFF's first directory, a bitmap's info header) claims a picture whose bitmap passes
// that bound whichever way it is turned; width and height are the size claimed. Such a file is
// refused before any library sees it: some allocate the whole picture as they open it, and some
// take sizes past their own limit for damage.
bool ClaimsPastBound(const uint8_t* data, size_t size, uint64_t& width, uint64_t& height);
// The first bytes in which OpenPhotoStream looks for that header.
inline constexpr size_t kClaimBytes = size_t{256} << 10;
// Raises EOutOfMemory for a picture of width × height past the bound, naming the file.
[[noreturn]] void RaisePictureTooLarge(const std::string& fileName, uint64_t width, uint64_t height);

// Takes stored row `row` of a picture: Width() pixels, three bytes each, blue, green, red.
using TRowSink = std::function<void(int row, const uint8_t* pixels)>;

// Stored rows 0 to count - 1, each in turn, with nothing kept for any of them: every row of a
// picture, walked as a reader walks a list of rows (size, index, in order).
class TEveryRow {
public:
    explicit TEveryRow(int count) : FCount(count > 0 ? static_cast<size_t>(count) : 0) {}
    size_t size() const { return FCount; }
    int operator[](size_t i) const { return static_cast<int>(i); }

    class iterator {
    public:
        explicit iterator(int row) : FRow(row) {}
        int operator*() const { return FRow; }
        iterator& operator++() {
            ++FRow;
            return *this;
        }
        bool operator!=(const iterator& other) const { return FRow != other.FRow; }

    private:
        int FRow;
    };
    iterator begin() const { return iterator(0); }
    iterator end() const { return iterator(static_cast<int>(FCount)); }

private:
    size_t FCount;
};

class TPhotoSource {
public:
    virtual ~TPhotoSource() = default;

    // The picture as stored, and the turn its orientation tag asks for (1 to 8, as in Exif).
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    int Orientation() const { return FOrientation; }
    // The picture's size once turned upright.
    int UprightWidth() const { return FOrientation >= 5 ? FHeight : FWidth; }
    int UprightHeight() const { return FOrientation >= 5 ? FWidth : FHeight; }

    // Decodes the picture from the top and hands each stored row listed in rows (ascending, each
    // once) to take. Reads the data to its end, so that a file cut short or damaged anywhere
    // raises EInvalidGraphic naming the file and the library's reason. Called once.
    virtual void ReadRows(const std::vector<int>& rows, const TRowSink& take) = 0;
    // The same for every stored row, top first, without a list of them: a picture of millions of
    // rows costs nothing for its rows before they are decoded. A reader with no road of its own
    // for it gets the list of all rows. Called once, instead of ReadRows.
    virtual void ReadEveryRow(const TRowSink& take);

    // What the library warned of on the way, never printed.
    const std::vector<std::string>& Warnings() const { return FWarnings; }

    // From now on the decoder looks at stop as it goes and, once it is set, gives up with EAbort.
    void SetStop(TStopFlag stop) { FStop = stop; }

protected:
    // Records the stored size and orientation; raises when the upright bitmap would pass
    // TBitmap::kMaxPixelBytes, or when decoderBytes, the largest buffer the decoder is to hold
    // for the picture (a whole picture at its own sample size, say), would, before any of it
    // is made and before any pixel is decoded.
    void SetHeader(const std::string& fileName, int64_t width, int64_t height, int orientation,
                   int64_t decoderBytes = 0);
    bool Stopped() const { return FStop && FStop->load(); }
    // The product of sizes and counts, none negative, held at INT64_MAX where it would pass it:
    // a buffer's size figured from a header's numbers, to be checked.
    static int64_t Bytes(std::initializer_list<int64_t> factors);
    void Warn(std::string text) {
        if (FWarnings.size() < kMaxWarnings) FWarnings.push_back(std::move(text));
    }
    static constexpr size_t kMaxWarnings = 32;

private:
    int FWidth = 0, FHeight = 0, FOrientation = 1;
    std::vector<std::string> FWarnings;
    TStopFlag FStop = nullptr;
};

// A buffer of count bytes whose contents are left as they come: memory is touched only as the
// decoder fills it, so a file that declares a large picture and holds little costs little.
std::unique_ptr<uint8_t[]> UnfilledBytes(size_t count);

// Opens a photo by its first bytes and reads its header. Raises EInvalidGraphic for a file of no
// format this build reads (bitmaps included: those have their own reader) and for a damaged
// header, EOutOfMemory for a picture past the bound (one that ClaimsPastBound finds in the first
// kClaimBytes before the format's library is started), EFOpenError when it cannot be opened.
// Null in a build without photo readers.
std::unique_ptr<TPhotoSource> OpenPhoto(const std::string& fileName);
// The same for a picture's bytes in a stream, read from its start; name names it in messages.
std::unique_ptr<TPhotoSource> OpenPhotoStream(std::unique_ptr<TStream> stream, const std::string& name);

// The stored pixel that shows at upright pixel (x, y) of a picture stored width × height with
// the orientation given.
struct TPixelPosition {
    int x, y;
};
TPixelPosition StoredPixel(int orientation, int width, int height, int x, int y);

// The whole picture, upright, as a 24-bit bitmap.
TBitmap ReadWholePhoto(TPhotoSource& source);

// The two nearest-pixel stretches of the upright picture that a mosaic needs, patternWidth ×
// patternHeight and gridWidth × gridHeight, made in one pass over the file that decodes only
// the stored rows holding picked pixels. The result is that of stretching ReadWholePhoto's
// bitmap with TCanvas::StretchDraw.
void StretchPhoto(TPhotoSource& source, TBitmap& pattern, int patternWidth, int patternHeight, TBitmap& grid,
                  int gridWidth, int gridHeight);

}  // namespace velmira
