#include "Bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Graphics.h"

namespace velmira::bmp {

namespace {
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

namespace {

// ---- Format numbers ----

// Fields of the 14-byte file header.
constexpr size_t kSignatureAt = 0;    // bfType, "BM"
constexpr size_t kPixelOffsetAt = 10;  // bfOffBits: where the pixel data starts
// bfSize (at 2) is never read: writers often get it wrong, and the pixel data is fully described
// by the other fields.

// Header sizes besides those named in Bmp.h.
constexpr size_t kOs2ShortHeaderBytes = 16;  // OS/2 2.x header cut after the bit count
constexpr size_t kInfoMasksHeaderBytes = 52;  // info header + red, green and blue masks
constexpr size_t kInfoAlphaHeaderBytes = 56;  // ... + alpha mask
constexpr size_t kOs2HeaderBytes = 64;        // OS/2 2.x full header
constexpr size_t kHeaderSizeBytes = 4;        // the first field of every header: its own size

// Fields of the 12-byte core header: 16-bit width and height, unsigned (always bottom-up).
constexpr size_t kCoreWidthAt = 4;
constexpr size_t kCoreHeightAt = 6;
constexpr size_t kCoreBitCountAt = 10;

// Fields of the info header and of every header that starts like it (OS/2 2.x, V4, V5).
constexpr size_t kWidthAt = 4;
constexpr size_t kHeightAt = 8;  // negative: rows stored top-down
constexpr size_t kBitCountAt = 14;
constexpr size_t kCompressionAt = 16;
constexpr size_t kColoursUsedAt = 32;
// The red, green, blue (and alpha) masks: inside the header from 52 bytes on, or as DWORDs right
// after a 40-byte header. Either way they start 40 bytes into the header.
constexpr size_t kMasksAt = 40;
constexpr size_t kMaskBytes = 4;

constexpr size_t kCoreColourBytes = 3;  // blue, green, red
constexpr size_t kColourBytes = 4;      // blue, green, red, reserved

// biCompression values.
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;  // OS/2 2.x: Huffman 1D
constexpr uint32_t kBiJpeg = 4;       // OS/2 2.x: RLE24
constexpr uint32_t kBiPng = 5;
constexpr uint32_t kBiAlphaBitfields = 6;

// The second byte of an RLE pair whose count is zero.
constexpr uint8_t kRleEndOfLine = 0;
constexpr uint8_t kRleEndOfBitmap = 1;
constexpr uint8_t kRleDelta = 2;  // followed by two bytes: right, up
// Larger values start an absolute run of that many pixels, padded to an even number of bytes.

constexpr std::array<uint32_t, 3> kDefault16BitMasks{0x7C00, 0x03E0, 0x001F};  // 5-5-5
constexpr std::array<uint32_t, 3> kDefault32BitMasks{0xFF0000, 0x00FF00, 0x0000FF};
constexpr const char* kChannelNames[3] = {"red", "green", "blue"};

// ---- Reading values ----

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(Get32(p)); }

template <class T>
std::string Dec(T v) {
    return std::to_string(v);
}
std::string Hex(uint32_t v) {
    char text[16];
    static const char digits[] = "0123456789ABCDEF";
    text[0] = '0', text[1] = 'x';
    for (int i = 0; i < 8; ++i) text[2 + i] = digits[(v >> (28 - 4 * i)) & 0xF];
    return std::string(text, 10);
}

// ---- The first rule a file breaks ----

enum class TFaultKind { Truncated, Invalid, Unsupported };

struct TFault {
    TFaultKind Kind;
    std::string Detail;
    bool Recognised = true;  // the data is a bitmap file by its signature
};

using TCheck = std::optional<TFault>;

TFault Truncated(std::string_view format, std::initializer_list<std::string_view> args = {}) {
    return {TFaultKind::Truncated, Format(format, args)};
}
TFault Invalid(std::string_view format, std::initializer_list<std::string_view> args = {}) {
    return {TFaultKind::Invalid, Format(format, args)};
}
TFault Unsupported(std::string_view format, std::initializer_list<std::string_view> args = {}) {
    return {TFaultKind::Unsupported, Format(format, args)};
}

// Data without the signature is no bitmap file at all: plain EInvalidGraphic. A bitmap file that
// does not read raises EDamagedGraphic.
[[noreturn]] void Raise(const TFault& fault) {
    const char* format = "Bitmap image is not supported: %s";
    switch (fault.Kind) {
        case TFaultKind::Truncated:
            format = "Bitmap image is truncated: %s";
            break;
        case TFaultKind::Invalid:
            format = "Bitmap image is not valid: %s";
            break;
        case TFaultKind::Unsupported:
            break;
    }
    if (!fault.Recognised) throw EInvalidGraphic(format, {fault.Detail});
    throw EDamagedGraphic(format, {fault.Detail});
}

// ---- What the headers say ----

enum class TEncoding { Indexed, Rle8, Rle4, Rgb24, Masked };

struct TColour {
    uint8_t Blue, Green, Red;
};

struct TLayout {
    int Width = 0;
    int Height = 0;  // rows, always positive
    bool TopDown = false;
    int BitCount = 0;
    TEncoding Encoding = TEncoding::Indexed;
    uint64_t PixelOffset = 0;
    uint64_t RowBytes = 0;  // bytes of a stored row with its padding (uncompressed encodings)
    std::array<TColour, 256> Palette{};
    unsigned PaletteCount = 0;
    std::array<uint32_t, 3> Masks{};  // red, green, blue (Masked)
};

bool KnownBitCount(unsigned bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Masks must each be one non-empty run of bits inside the pixel, and no two may share a bit.
// A mask of another shape has no sound meaning as a channel, so such files are refused rather
// than guessed at. The alpha mask is not used: the result has no alpha.
TCheck CheckMasks(const std::array<uint32_t, 3>& masks, int bitCount) {
    for (int c = 0; c < 3; ++c) {
        const uint32_t mask = masks[c];
        if (mask == 0) return Invalid("the %s mask is empty", {kChannelNames[c]});
        if (bitCount == 16 && mask > 0xFFFF)
            return Invalid("the %s mask %s has bits outside the 16-bit pixel", {kChannelNames[c], Hex(mask)});
        const uint64_t run = uint64_t{mask} >> std::countr_zero(mask);
        if ((run & (run + 1)) != 0)
            return Invalid("the %s mask %s is not one run of bits", {kChannelNames[c], Hex(mask)});
    }
    if ((masks[0] & masks[1]) | (masks[0] & masks[2]) | (masks[1] & masks[2]))
        return Invalid("the colour masks %s, %s, %s overlap", {Hex(masks[0]), Hex(masks[1]), Hex(masks[2])});
    return std::nullopt;
}

// Reads and checks the headers, the masks and the colour table. The checks come in a fixed
// order: signature, whole file header, known header size, whole header, pixel data offset,
// picture size, pixel format, masks, memory bound, colour table, presence of the pixel data.
// Accepted leniently: any bfSize and biSizeImage (neither is read), any biPlanes, a biClrUsed
// above 2^bits (taken as 2^bits), a colour table cut short by the pixel data offset (the colours
// that fit are used; a pixel using a missing one is refused later), and a last row whose padding
// bytes are missing. file holds the first bytes of a file of size bytes: all of them, or
// kHeadBytes at least, which is as far as the checks read.
TCheck CheckHeaders(const uint8_t* file, uint64_t size, TLayout& layout, uint64_t& end) {
    if (size < 2 || Get16(file + kSignatureAt) != kSignature) {
        TFault fault = size < 2 ? Truncated("the file header needs %d bytes, %d are present",
                                            {Dec(kFileHeaderBytes + kHeaderSizeBytes), Dec(size)})
                                : Invalid("the data does not start with the bitmap signature \"BM\"");
        fault.Recognised = false;
        return fault;
    }
    if (size < kFileHeaderBytes + kHeaderSizeBytes)
        return Truncated("the file header needs %d bytes, %d are present",
                         {Dec(kFileHeaderBytes + kHeaderSizeBytes), Dec(size)});

    const uint8_t* header = file + kFileHeaderBytes;
    const uint32_t headerBytes = Get32(header);
    if (headerBytes < kCoreHeaderBytes) return Invalid("the header size %d is too small", {Dec(headerBytes)});
    if (!KnownHeaderSize(headerBytes))
        return Unsupported("a header of %d bytes", {Dec(headerBytes)});
    uint64_t headersEnd = kFileHeaderBytes + uint64_t{headerBytes};
    if (size < headersEnd)
        return Truncated("the %d-byte header is cut off after %d bytes",
                         {Dec(headerBytes), Dec(size - kFileHeaderBytes)});

    const bool core = headerBytes == kCoreHeaderBytes;
    const bool os2 = headerBytes == kOs2ShortHeaderBytes || headerBytes == kOs2HeaderBytes;
    int64_t width, height;
    unsigned bitCount;
    uint32_t compression = kBiRgb, coloursUsed = 0;
    if (core) {
        width = Get16(header + kCoreWidthAt);
        height = Get16(header + kCoreHeightAt);
        bitCount = Get16(header + kCoreBitCountAt);
    } else {
        width = GetI32(header + kWidthAt);
        height = GetI32(header + kHeightAt);
        bitCount = Get16(header + kBitCountAt);
        if (headerBytes > kCompressionAt) compression = Get32(header + kCompressionAt);
        if (headerBytes > kColoursUsedAt) coloursUsed = Get32(header + kColoursUsedAt);
    }
    // biPlanes (after the height) is not read: it is 1 in every sound file, and no other value
    // changes how the pixels are laid out.

    const bool bitfields = !os2 && (compression == kBiBitfields || compression == kBiAlphaBitfields);
    if (bitfields && headerBytes == kInfoHeaderBytes) {
        headersEnd += (compression == kBiAlphaBitfields ? 4 : 3) * kMaskBytes;
        if (size < headersEnd) return Truncated("the colour masks after the header are cut off");
    }

    const uint64_t pixelOffset = Get32(file + kPixelOffsetAt);
    if (pixelOffset < headersEnd)
        return Invalid("the pixel data offset %d points into the headers, which end at %d",
                       {Dec(pixelOffset), Dec(headersEnd)});
    if (pixelOffset > size)
        return Truncated("the pixel data offset %d lies past the end of the %d-byte file",
                         {Dec(pixelOffset), Dec(size)});

    if (width <= 0) return Invalid("the width %d is not positive", {Dec(width)});
    if (height == 0) return Invalid("the height is zero");
    if (height == INT32_MIN) return Invalid("the height %d is out of range", {Dec(height)});
    const bool topDown = height < 0;
    if (topDown) height = -height;

    if (os2 && (compression == kBiBitfields || compression == kBiJpeg))
        return Unsupported("OS/2 Huffman or RLE24 compression");
    if (compression == kBiJpeg) return Unsupported("JPEG compression");
    if (compression == kBiPng) return Unsupported("PNG compression");
    if (compression != kBiRgb && compression != kBiRle8 && compression != kBiRle4 && !bitfields)
        return Unsupported("compression %d", {Dec(compression)});
    if (!KnownBitCount(bitCount)) return Unsupported("%d bits per pixel", {Dec(bitCount)});

    TEncoding encoding;
    if (compression == kBiRle8 || compression == kBiRle4) {
        const unsigned wanted = compression == kBiRle8 ? 8 : 4;
        if (bitCount != wanted)
            return Invalid("RLE%d compression with %d bits per pixel",
                           {Dec(wanted), Dec(bitCount)});
        if (topDown) return Invalid("compressed rows cannot be stored top-down");
        encoding = compression == kBiRle8 ? TEncoding::Rle8 : TEncoding::Rle4;
    } else if (bitfields) {
        if (bitCount != 16 && bitCount != 32)
            return Invalid("colour masks with %d bits per pixel", {Dec(bitCount)});
        encoding = TEncoding::Masked;
    } else {
        encoding = bitCount <= 8 ? TEncoding::Indexed : bitCount == 24 ? TEncoding::Rgb24 : TEncoding::Masked;
    }

    std::array<uint32_t, 3> masks = bitCount == 16 ? kDefault16BitMasks : kDefault32BitMasks;
    if (bitfields) {
        for (int c = 0; c < 3; ++c) masks[c] = Get32(header + kMasksAt + c * kMaskBytes);
        if (TCheck fault = CheckMasks(masks, static_cast<int>(bitCount))) return fault;
    }

    // Checked before anything is allocated; division keeps the arithmetic in range for any
    // width and height the header can hold.
    const int64_t outputRowBytes = TBitmap::RowBytesFor(static_cast<int>(width));
    if (outputRowBytes > TBitmap::kMaxPixelBytes / height)
        return Invalid("a picture of %d × %d pixels is too large (more than %d MiB)",
                       {Dec(width), Dec(height), Dec(TBitmap::kMaxPixelBytes >> 20)});
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * bitCount + 31) / 32 * 4;

    layout.Width = static_cast<int>(width);
    layout.Height = static_cast<int>(height);
    layout.TopDown = topDown;
    layout.BitCount = static_cast<int>(bitCount);
    layout.Encoding = encoding;
    layout.PixelOffset = pixelOffset;
    layout.RowBytes = rowBytes;
    layout.Masks = masks;
    layout.PaletteCount = 0;

    // Pictures of more than 8 bits may carry a colour table too, as a hint for palette devices;
    // it is not needed here.
    if (bitCount <= 8) {
        const uint64_t entryBytes = core ? kCoreColourBytes : kColourBytes;
        const uint64_t count =
            std::min<uint64_t>(UsedColours(bitCount, coloursUsed), (pixelOffset - headersEnd) / entryBytes);
        if (count == 0) return Invalid("the colour table is missing");
        const uint8_t* entry = file + headersEnd;
        for (uint64_t i = 0; i < count; ++i, entry += entryBytes) layout.Palette[i] = {entry[0], entry[1], entry[2]};
        layout.PaletteCount = static_cast<unsigned>(count);
    }

    if (encoding == TEncoding::Rle8 || encoding == TEncoding::Rle4) return std::nullopt;
    // Every row complete, except that the padding of the last one may be missing. The sizes fit
    // easily: the output bound above keeps width × height below 2^29.
    const uint64_t lastRowBytes = (static_cast<uint64_t>(width) * bitCount + 7) / 8;
    const uint64_t needed = rowBytes * static_cast<uint64_t>(height - 1) + lastRowBytes;
    if (size - pixelOffset < needed)
        return Truncated("the pixel data needs %d bytes, %d are present", {Dec(needed), Dec(size - pixelOffset)});
    end = std::min(size, pixelOffset + rowBytes * static_cast<uint64_t>(height));
    return std::nullopt;
}

// ---- The bytes of the file ----

// The headers, the masks and the colour table all lie in the first bytes of a file: a V5 header,
// four masks and 256 colours of four bytes end before this.
constexpr size_t kHeadBytes = 2048;
// What the reader reads from a stream in one go while it walks the pixel data.
constexpr size_t kStreamBlockBytes = size_t{1} << 20;
// The pixels of a row are decoded this many at a time, so that a row of any width is read in
// pieces of a bounded size. A multiple of 8: every piece starts on a byte.
constexpr int kSpanPixels = 8192;

// The file image, either whole in memory, read from a stream a block at a time, or in two parts
// (the head of the image, and its pixel data somewhere else). Offsets count from the start of the
// image.
class TSource {
public:
    TSource(const uint8_t* data, uint64_t size) : FData(data), FSize(data ? size : 0) {}
    TSource(TStream& stream, int64_t start, uint64_t size, size_t block)
        : FStream(&stream), FStart(start), FSize(size), FBlock(block) {}
    // head holds the image's first bytes: the headers, up to pixelsAt, and perhaps some pixel
    // bytes behind them; the pixel data, from pixelsAt on, lies at pixels.
    TSource(std::span<const uint8_t> head, uint64_t pixelsAt, std::span<const uint8_t> pixels)
        : FData(head.data()), FPixels(pixels.data()), FPixelsAt(pixelsAt), FSize(pixelsAt + pixels.size()) {}

    uint64_t Size() const { return FSize; }

    // The bytes [at, at + count), which must lie inside the image. They stay valid until the next
    // call. A stream is read from at onwards, a block or count bytes, whichever is more. In two
    // parts, bytes before the pixel data must lie in the head, and the pixel data is read in place.
    const uint8_t* Bytes(uint64_t at, size_t count) {
        if (FPixels && at >= FPixelsAt) return FPixels + (at - FPixelsAt);
        if (!FStream) return FData + at;
        if (at >= FBufferAt && at - FBufferAt + count <= FBufferBytes) return FBuffer.data() + (at - FBufferAt);
        const size_t bytes = static_cast<size_t>(std::min<uint64_t>(std::max(count, FBlock), FSize - at));
        if (FBuffer.size() < bytes) FBuffer.resize(bytes);
        FBufferBytes = 0;
        FStream->SetPosition(FStart + static_cast<int64_t>(at));
        FStream->ReadBuffer(FBuffer.data(), static_cast<int64_t>(bytes));
        FBufferAt = at;
        FBufferBytes = bytes;
        return FBuffer.data();
    }

private:
    const uint8_t* FData = nullptr;
    const uint8_t* FPixels = nullptr;
    uint64_t FPixelsAt = 0;
    TStream* FStream = nullptr;
    int64_t FStart = 0;
    uint64_t FSize = 0;
    size_t FBlock = 0;
    std::vector<uint8_t, TUninitialisedAllocator<uint8_t>> FBuffer;
    uint64_t FBufferAt = 0;
    size_t FBufferBytes = 0;
};

TCheck CheckHeaders(TSource& source, TLayout& layout, uint64_t& end) {
    const uint64_t size = source.Size();
    return CheckHeaders(source.Bytes(0, static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes))), size, layout,
                        end);
}

// ---- Uncompressed rows ----

int OutputRow(const TLayout& layout, int r) { return layout.TopDown ? r : layout.Height - 1 - r; }

// The stored bytes of pixels [x, x + count) of stored row r (0 = first in the file); x must start
// a byte.
const uint8_t* StoredPixels(TSource& source, const TLayout& layout, int r, int x, int count) {
    const uint64_t bits = static_cast<uint64_t>(layout.BitCount);
    const uint64_t first = uint64_t(x) * bits / 8;
    const uint64_t last = ((uint64_t(x) + uint64_t(count)) * bits + 7) / 8;
    return source.Bytes(layout.PixelOffset + layout.RowBytes * static_cast<uint64_t>(r) + first,
                        static_cast<size_t>(last - first));
}

// Calls span(r, x, count, bytes) for every stored row r, in pieces of at most kSpanPixels.
template <class TSpan>
void ForEachSpan(TSource& source, const TLayout& layout, TSpan&& span) {
    for (int r = 0; r < layout.Height; ++r)
        for (int x = 0; x < layout.Width; x += kSpanPixels) {
            const int count = std::min(kSpanPixels, layout.Width - x);
            span(r, x, count, StoredPixels(source, layout, r, x, count));
        }
}

unsigned IndexAt(const uint8_t* bytes, unsigned i, int bitCount) {
    const unsigned bit = i * static_cast<unsigned>(bitCount);
    // The leftmost pixel is in the most significant bits of its byte.
    return (bytes[bit / 8] >> (8 - bitCount - bit % 8)) & ((1u << bitCount) - 1);
}

TCheck CheckIndexes(TSource& source, const TLayout& layout) {
    if (layout.PaletteCount >= (1u << layout.BitCount)) return std::nullopt;
    TCheck fault;
    for (int r = 0; r < layout.Height && !fault; ++r)
        for (int x = 0; x < layout.Width && !fault; x += kSpanPixels) {
            const int count = std::min(kSpanPixels, layout.Width - x);
            const uint8_t* bytes = StoredPixels(source, layout, r, x, count);
            for (int i = 0; i < count; ++i) {
                const unsigned index = IndexAt(bytes, static_cast<unsigned>(i), layout.BitCount);
                if (index < layout.PaletteCount) continue;
                fault = Invalid("pixel (%d, %d) uses colour %d of a %d-colour table",
                                {Dec(x + i), Dec(OutputRow(layout, r)), Dec(index), Dec(layout.PaletteCount)});
                break;
            }
        }
    return fault;
}

// Turns the bits of one mask into 8 bits, rounded to the nearest: v of n bits gives
// (v · 255 + (2^n − 1) / 2) / (2^n − 1), so 0 and the largest value map to 0 and 255 and a
// 5-bit v gives (v · 255 + 15) / 31.
class TChannel {
public:
    explicit TChannel(uint32_t mask)
        : FMask(mask), FShift(std::countr_zero(mask)), FMax((uint64_t{1} << std::popcount(mask)) - 1) {
        if (FMax < kTableLimit) {
            FTable.resize(FMax + 1);
            for (uint64_t v = 0; v <= FMax; ++v) FTable[v] = Scale(v);
        }
    }

    uint8_t operator()(uint32_t pixel) const {
        const uint64_t v = (pixel & FMask) >> FShift;
        return FTable.empty() ? Scale(v) : FTable[v];
    }

private:
    static constexpr uint64_t kTableLimit = uint64_t{1} << 16;
    uint8_t Scale(uint64_t v) const { return static_cast<uint8_t>((v * 255 + FMax / 2) / FMax); }

    uint32_t FMask;
    int FShift;
    uint64_t FMax;
    std::vector<uint8_t> FTable;
};

// Turns stored pixels of an uncompressed file, whose indexes are known to be in the table, into
// blue, green, red bytes.
class TPixelDecoder {
public:
    explicit TPixelDecoder(const TLayout& layout)
        : FLayout(layout), FRed(layout.Masks[0]), FGreen(layout.Masks[1]), FBlue(layout.Masks[2]) {}

    // Pixels i of the given stored bytes, for each i in [first, first + count), to out.
    void Decode(const uint8_t* bytes, int first, int count, uint8_t* out) const {
        const int end = first + count;
        switch (FLayout.Encoding) {
            case TEncoding::Indexed:
                for (int i = first; i < end; ++i, out += 3) {
                    const TColour& c = FLayout.Palette[IndexAt(bytes, static_cast<unsigned>(i), FLayout.BitCount)];
                    out[0] = c.Blue, out[1] = c.Green, out[2] = c.Red;
                }
                return;
            case TEncoding::Rgb24:
                std::memcpy(out, bytes + 3 * first, static_cast<size_t>(count) * 3);
                return;
            case TEncoding::Masked:
                for (int i = first; i < end; ++i, out += 3) {
                    const uint32_t pixel = FLayout.BitCount == 32 ? Get32(bytes + 4 * i) : Get16(bytes + 2 * i);
                    out[0] = FBlue(pixel), out[1] = FGreen(pixel), out[2] = FRed(pixel);
                }
                return;
            case TEncoding::Rle8:
            case TEncoding::Rle4:
                break;
        }
    }

private:
    const TLayout& FLayout;
    TChannel FRed, FGreen, FBlue;
};

void DecodeUncompressed(TSource& source, const TLayout& layout, TBitmap& bitmap) {
    const TPixelDecoder decoder(layout);
    ForEachSpan(source, layout, [&](int r, int x, int count, const uint8_t* bytes) {
        decoder.Decode(bytes, 0, count, bitmap.ScanLine(OutputRow(layout, r)) + static_cast<size_t>(x) * 3);
    });
}

// ---- RLE ----

// Walks an RLE8 or RLE4 stream from the pixel data offset, checking every command, and hands
// each pixel it sets to put(x, y, index), y counted from the bottom row. Returns the first fault;
// otherwise end is where the stream stopped. The end-of-bitmap mark may be missing when the
// stream runs out right after the last row is complete. A run, encoded or absolute, that goes
// past the end of its row is cut there: writers pad odd widths with such runs, and the pixels
// past the row are dropped unseen, so their indexes are not checked.
template <class TPut>
TCheck WalkRle(TSource& source, const TLayout& layout, uint64_t& end, TPut&& put) {
    const uint64_t size = source.Size();
    const bool four = layout.Encoding == TEncoding::Rle4;
    const unsigned width = static_cast<unsigned>(layout.Width);
    const unsigned height = static_cast<unsigned>(layout.Height);
    auto pixelIndex = [four](const uint8_t* bytes, unsigned i) -> unsigned {
        if (!four) return bytes[i];
        return i % 2 == 0 ? bytes[i / 2] >> 4 : bytes[i / 2] & 0xF;
    };
    auto badIndex = [&](unsigned x, unsigned y, unsigned index) {
        return Invalid("pixel (%d, %d) uses colour %d of a %d-colour table",
                       {Dec(x), Dec(height - 1 - y), Dec(index),
                        Dec(layout.PaletteCount)});
    };
    uint64_t at = layout.PixelOffset;
    unsigned x = 0, y = 0;
    for (;;) {
        if (size - at < 2) {
            const bool complete = y == height || (y + 1 == height && x == width);
            if (at == size && complete) {
                end = at;
                return std::nullopt;
            }
            return Truncated("the compressed pixel data ends before its end-of-bitmap mark");
        }
        const uint8_t* pair = source.Bytes(at, 2);
        const uint8_t count = pair[0], value = pair[1];
        at += 2;
        if (count > 0) {  // a run of count pixels; RLE4 alternates the two nibbles of value
            if (y >= height) return Invalid("a run of pixels lies past the last row");
            const unsigned shown = std::min<unsigned>(count, width - x);
            for (unsigned i = 0; i < shown; ++i) {
                const unsigned index = pixelIndex(&value, four ? i % 2 : 0);
                if (index >= layout.PaletteCount) return badIndex(x + i, y, index);
                put(x + i, y, index);
            }
            x += shown;
            continue;
        }
        switch (value) {
            case kRleEndOfLine:
                if (y >= height) return Invalid("an end-of-line mark goes past the last row");
                x = 0;
                ++y;
                break;
            case kRleEndOfBitmap:
                end = at;
                return std::nullopt;
            case kRleDelta: {
                if (size - at < 2) return Truncated("a delta in the compressed pixel data is cut off");
                const uint8_t* move = source.Bytes(at, 2);
                const unsigned right = move[0], up = move[1];
                at += 2;
                if (right > width - x || up > height - y)
                    return Invalid("a delta of (%d, %d) moves past the picture", {Dec(right), Dec(up)});
                x += right;
                y += up;
                break;
            }
            default: {  // an absolute run of value pixels, padded to an even number of bytes
                const uint64_t bytes = four ? (value + 1u) / 2 : value;
                const uint64_t padded = (bytes + 1) & ~uint64_t{1};
                if (size - at < padded) return Truncated("an absolute run in the compressed pixel data is cut off");
                if (y >= height) return Invalid("an absolute run lies past the last row");
                const uint8_t* run = source.Bytes(at, static_cast<size_t>(bytes));
                const unsigned shown = std::min<unsigned>(value, width - x);
                for (unsigned i = 0; i < shown; ++i) {
                    const unsigned index = pixelIndex(run, i);
                    if (index >= layout.PaletteCount) return badIndex(x + i, y, index);
                    put(x + i, y, index);
                }
                x += shown;
                at += padded;
                break;
            }
        }
    }
}

// Pixels the stream does not set (skipped by a delta, or left when it ends early) take colour 0
// of the table: a compressed picture is drawn over a zero-filled indexed buffer, whose zeros
// stand for the first colour.
void DecodeRle(TSource& source, const TLayout& layout, TBitmap& bitmap) {
    const TColour background = layout.Palette[0];
    uint8_t* const top = bitmap.ScanLine(0);
    const size_t stride = bitmap.RowBytes();
    uint8_t* first = top;
    for (int x = 0; x < layout.Width; ++x, first += 3)
        first[0] = background.Blue, first[1] = background.Green, first[2] = background.Red;
    for (int y = 1; y < layout.Height; ++y) std::memcpy(top + y * stride, top, stride);
    uint64_t end = 0;
    WalkRle(source, layout, end, [&](unsigned x, unsigned y, unsigned index) {
        uint8_t* out = top + (layout.Height - 1 - y) * stride + x * 3;
        const TColour& c = layout.Palette[index];
        out[0] = c.Blue, out[1] = c.Green, out[2] = c.Red;
    });
}

// The whole file's first fault, pixel data included; nothing is allocated for the picture.
TCheck CheckFile(TSource& source, TLayout& layout, uint64_t& end) {
    if (TCheck fault = CheckHeaders(source, layout, end)) return fault;
    switch (layout.Encoding) {
        case TEncoding::Rle8:
        case TEncoding::Rle4:
            return WalkRle(source, layout, end, [](unsigned, unsigned, unsigned) {});
        case TEncoding::Indexed:
            return CheckIndexes(source, layout);
        case TEncoding::Rgb24:
        case TEncoding::Masked:
            return std::nullopt;
    }
    return std::nullopt;
}

// The file is checked whole before anything is allocated for the picture: only then is a new
// picture allocated and decoded, a step that cannot fail on the data (a stream may still fail
// to read). It replaces the bitmap's pixels at the end, so a fault leaves the bitmap as it was.
uint64_t ReadBitmap(TSource& source, TBitmap& bitmap) {
    TLayout layout;
    uint64_t end = 0;
    if (TCheck fault = CheckFile(source, layout, end)) Raise(*fault);
    TBitmap picture;
    picture.NewUninitialised(layout.Width, layout.Height);
    if (layout.Encoding == TEncoding::Rle8 || layout.Encoding == TEncoding::Rle4)
        DecodeRle(source, layout, picture);
    else
        DecodeUncompressed(source, layout, picture);
    bitmap = std::move(picture);
    return end;
}

// The bytes left in stream from its position; raises for an empty stream.
uint64_t BytesLeft(TStream& stream, int64_t start) {
    const int64_t available = stream.Size() - start;
    if (available <= 0) throw EInvalidGraphic("Bitmap image is not valid: the data is empty");
    return static_cast<uint64_t>(available);
}

}  // namespace

void ReadBitmapParts(std::span<const uint8_t> headers, std::span<const uint8_t> pixels, TBitmap& bitmap) {
    // The checks read the first kHeadBytes of the image at once: the file header, the headers and,
    // when they are shorter, the first pixel bytes. Every later read lies in the pixel data.
    // bfOffBits must hold where the pixels start; bfSize is never read.
    const uint64_t pixelsAt = kFileHeaderBytes + uint64_t{headers.size()};
    if (pixelsAt > UINT32_MAX) Raise(Unsupported("%d bytes of headers and colour table", {Dec(headers.size())}));
    const uint64_t imageBytes = pixelsAt + pixels.size();
    std::array<uint8_t, kHeadBytes> head{};
    Put16(head.data() + kSignatureAt, kSignature);
    Put32(head.data() + 2, static_cast<uint32_t>(std::min<uint64_t>(imageBytes, UINT32_MAX)));
    Put32(head.data() + kPixelOffsetAt, static_cast<uint32_t>(pixelsAt));
    const size_t fromHeaders = std::min(headers.size(), head.size() - kFileHeaderBytes);
    if (fromHeaders > 0) std::memcpy(head.data() + kFileHeaderBytes, headers.data(), fromHeaders);
    const size_t fromPixels = std::min(pixels.size(), head.size() - kFileHeaderBytes - fromHeaders);
    if (fromPixels > 0) std::memcpy(head.data() + kFileHeaderBytes + fromHeaders, pixels.data(), fromPixels);
    const size_t headBytes = static_cast<size_t>(std::min<uint64_t>(imageBytes, head.size()));
    TSource source(std::span<const uint8_t>(head.data(), headBytes), pixelsAt, pixels);
    ReadBitmap(source, bitmap);
}

size_t ReadBitmapFile(const uint8_t* data, size_t size, TBitmap& bitmap) {
    TSource source(data, size);
    return static_cast<size_t>(ReadBitmap(source, bitmap));
}

void ReadBitmapFile(TStream& stream, TBitmap& bitmap) {
    const int64_t start = stream.Position();
    const uint64_t size = BytesLeft(stream, start);
    uint64_t end;
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
        TSource source(memory->Memory() + start, size);
        end = ReadBitmap(source, bitmap);
    } else {
        TSource source(stream, start, size, kStreamBlockBytes);
        end = ReadBitmap(source, bitmap);
    }
    stream.SetPosition(start + static_cast<int64_t>(end));
}

// ---- Picking pixels ----

struct TPixelPicker::TState {
    TState(TStream& stream, int64_t start, uint64_t size) : Source(stream, start, size, 0) {}
    TSource Source;
    TLayout Layout;
    std::optional<TPixelDecoder> Decoder;
};

TPixelPicker::TPixelPicker(TStream& stream) {
    const int64_t start = stream.Position();
    const uint64_t size = BytesLeft(stream, start);
    auto state = std::make_unique<TState>(stream, start, size);
    uint64_t end = 0;
    if (TCheck fault = CheckHeaders(state->Source, state->Layout, end)) Raise(*fault);
    const TLayout& layout = state->Layout;
    FCanPick = layout.Encoding != TEncoding::Rle8 && layout.Encoding != TEncoding::Rle4 &&
               (layout.Encoding != TEncoding::Indexed || layout.PaletteCount >= (1u << layout.BitCount));
    // Nearby columns of one row come in one read; a row's worth at most, so that rows far apart
    // do not pull in the rows between them.
    state->Source = TSource(stream, start, size, static_cast<size_t>(std::min<uint64_t>(layout.RowBytes, 1 << 16)));
    state->Decoder.emplace(layout);
    FState = std::move(state);
}

TPixelPicker::~TPixelPicker() = default;

int TPixelPicker::Width() const { return FState->Layout.Width; }
int TPixelPicker::Height() const { return FState->Layout.Height; }

void TPixelPicker::Pick(int row, const int* columns, int count, uint8_t* out) {
    if (!FCanPick) throw EInvalidGraphicOperation("The pixels of this bitmap file cannot be picked one by one");
    const TLayout& layout = FState->Layout;
    if (row < 0 || row >= layout.Height) throw EInvalidGraphicOperation("Scan line index out of range");
    const int stored = layout.TopDown ? row : layout.Height - 1 - row;
    for (int i = 0; i < count; ++i, out += 3) {
        const int x = columns[i];
        if (x < 0 || x >= layout.Width) throw EInvalidGraphicOperation("Pixel column out of range");
        // The byte holding the pixel, and the pixel's place among those its byte holds.
        const int perByte = layout.BitCount < 8 ? 8 / layout.BitCount : 1;
        const int start = x - x % perByte;
        FState->Decoder->Decode(StoredPixels(FState->Source, layout, stored, start, x - start + 1), x - start, 1, out);
    }
}

namespace {

// The bytes of a bitmap file of a picture of this size; raises when they pass what the file
// header can give.
uint64_t FileBytesFor(int width, int height) {
    const uint64_t imageBytes = static_cast<uint64_t>(TBitmap::RowBytesFor(width)) * static_cast<uint64_t>(height);
    const uint64_t fileBytes = kFileHeaderBytes + kInfoHeaderBytes + imageBytes;
    if (fileBytes > 0xFFFFFFFFu)
        throw EInvalidGraphicOperation("The bitmap is too large for a bitmap file");
    return fileBytes;
}

}  // namespace

void WriteBitmapFileHeader(int width, int height, TStream& stream) {
    const uint64_t fileBytes = FileBytesFor(width, height);
    uint8_t header[kFileHeaderBytes + kInfoHeaderBytes] = {};
    Put16(header + 0, kSignature);                                      // bfType
    Put32(header + 2, static_cast<uint32_t>(fileBytes));                // bfSize
    Put32(header + 10, kFileHeaderBytes + kInfoHeaderBytes);            // bfOffBits
    PutInfoHeader(width, height, header + kFileHeaderBytes);
    stream.WriteBuffer(header, sizeof header);
}

void PutInfoHeader(int width, int height, uint8_t* info) {
    const uint64_t imageBytes = FileBytesFor(width, height) - kFileHeaderBytes - kInfoHeaderBytes;
    std::memset(info, 0, kInfoHeaderBytes);
    Put32(info + 0, kInfoHeaderBytes);                                  // biSize
    Put32(info + 4, static_cast<uint32_t>(width));                      // biWidth
    Put32(info + 8, static_cast<uint32_t>(height));                     // biHeight > 0: bottom-up
    Put16(info + 12, 1);                                                // biPlanes
    Put16(info + 14, 24);                                               // biBitCount
    Put32(info + 16, 0);                                                // biCompression = BI_RGB
    Put32(info + 20, static_cast<uint32_t>(imageBytes));                // biSizeImage
}

void WriteBitmapFile(const TBitmap& bitmap, TStream& stream) {
    if (bitmap.Empty()) return;
    const int width = bitmap.Width(), height = bitmap.Height();
    WriteBitmapFileHeader(width, height, stream);
    // Rows go out bottom row first; the padding of each row is written as zero bytes.
    const size_t rowBytes = static_cast<size_t>(TBitmap::RowBytesFor(width));
    std::vector<uint8_t> row(rowBytes, 0);
    const size_t pixelBytes = static_cast<size_t>(width) * 3;
    for (int y = height - 1; y >= 0; --y) {
        std::memcpy(row.data(), bitmap.ScanLine(y), pixelBytes);
        stream.WriteBuffer(row.data(), static_cast<int64_t>(rowBytes));
    }
}

bool KnownHeaderSize(uint32_t bytes) {
    switch (bytes) {
        case kCoreHeaderBytes:
        case kOs2ShortHeaderBytes:
        case kInfoHeaderBytes:
        case kInfoMasksHeaderBytes:
        case kInfoAlphaHeaderBytes:
        case kOs2HeaderBytes:
        case kV4HeaderBytes:
        case kV5HeaderBytes:
            return true;
        default:
            return false;
    }
}

uint32_t UsedColours(unsigned bitCount, uint32_t coloursUsed) {
    if (bitCount > 8) return 0;
    const uint32_t colours = uint32_t{1} << bitCount;
    return coloursUsed != 0 && coloursUsed < colours ? coloursUsed : colours;
}

}  // namespace velmira::bmp
