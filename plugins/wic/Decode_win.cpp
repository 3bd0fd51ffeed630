#include "Decode_win.h"

#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Com_win.h"
#include "PixelLayouts.h"
#include "WicPlugin.h"
#include "base/Classes.h"
#include "base/SysUtils.h"
#include "imagefile/PhotoSource.h"
#include "imagefile/PhotoTags.h"

namespace velmira::wic {

using Microsoft::WRL::ComPtr;

namespace {

// Set by SetImagingComponentRefused: the imaging component's decoders are not asked at all.
std::atomic<bool> GImagingComponentRefused{false};

constexpr uint32_t kBytesPerPixel = 3;
// Rows are copied out of the decoder in bands of about this many bytes; the progress callback
// is called after each band.
constexpr uint64_t kBandBytes = uint64_t{1} << 22;
// The most frames looked at when choosing the largest image of an icon.
constexpr UINT kMaxFramesCompared = 256;

uint64_t DibRowBytes(uint64_t width) { return (width * kBytesPerPixel + 3) & ~uint64_t{3}; }

// The picture's bytes: the caller's memory, or a read-only view of a file from an offset on.
class TInput {
public:
    TInput() = default;
    TInput(const TInput&) = delete;
    TInput& operator=(const TInput&) = delete;
    ~TInput() {
        if (FView) UnmapViewOfFile(FView);
        if (FMapping) CloseHandle(FMapping);
        if (FFile != INVALID_HANDLE_VALUE) CloseHandle(FFile);
    }

    int Open(const char* buffer, intptr_t length, int flag) {
        switch (flag & kInputMask) {
            case kInputMemory:
                if (!buffer) return kMemoryError;
                if (length <= 0) return kUnknownFormat;
                FData = reinterpret_cast<const uint8_t*>(buffer);
                FSize = static_cast<size_t>(length);
                return kSuccess;
            case kInputFile: return OpenFile(buffer, length);
            default: return kNotImplemented;
        }
    }

    const uint8_t* Data() const { return FData; }
    size_t Size() const { return FSize; }

private:
    // The name is in the ANSI code page, as the A functions take it; offset is where the
    // picture starts in the file.
    int OpenFile(const char* fileName, intptr_t offset) {
        if (!fileName || offset < 0) return kFileReadError;
        FFile = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (FFile == INVALID_HANDLE_VALUE) return kFileReadError;
        LARGE_INTEGER size;
        if (!GetFileSizeEx(FFile, &size)) return kFileReadError;
        const uint64_t fileBytes = static_cast<uint64_t>(size.QuadPart);
        if (static_cast<uint64_t>(offset) > fileBytes) return kFileReadError;
        if (static_cast<uint64_t>(offset) == fileBytes) return kUnknownFormat;
        if (fileBytes > SIZE_MAX) return kNoMemory;
        FMapping = CreateFileMappingW(FFile, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!FMapping) return kFileReadError;
        FView = MapViewOfFile(FMapping, FILE_MAP_READ, 0, 0, 0);
        if (!FView) return kNoMemory;  // no room in the address space for the whole file
        FData = static_cast<const uint8_t*>(FView) + offset;
        FSize = static_cast<size_t>(fileBytes - static_cast<uint64_t>(offset));
        return kSuccess;
    }

    HANDLE FFile = INVALID_HANDLE_VALUE;
    HANDLE FMapping = nullptr;
    void* FView = nullptr;
    const uint8_t* FData = nullptr;
    size_t FSize = 0;
};

// Where a pixel of the stored picture goes in the upright one, for each orientation value:
// upright (x', y') = (ax * x + bx * y + cx, ay * x + by * y + cy) with c in units of the
// stored width w - 1 or height h - 1.
struct TPlacement {
    int Ax, Bx, Ay, By;
    bool XFromWidth, XFromHeight, YFromWidth, YFromHeight;
};

constexpr TPlacement kPlacements[9] = {
    {1, 0, 0, 1, false, false, false, false},  // (unused)
    {1, 0, 0, 1, false, false, false, false},  // 1: as stored
    {-1, 0, 0, 1, true, false, false, false},  // 2: mirrored left to right
    {-1, 0, 0, -1, true, false, false, true},  // 3: turned half round
    {1, 0, 0, -1, false, false, false, true},  // 4: mirrored top to bottom
    {0, 1, 1, 0, false, false, false, false},  // 5: mirrored along the main diagonal
    {0, -1, 1, 0, false, true, false, false},  // 6: needs a quarter turn clockwise
    {0, -1, -1, 0, false, true, true, false},  // 7: mirrored along the other diagonal
    {0, 1, -1, 0, false, false, true, false},  // 8: needs a quarter turn anticlockwise
};

bool SwapsSides(int orientation) { return orientation >= 5; }

// One opened picture: the decoder, the frame chosen and what is known about it. Declared in
// this order, the frame goes before the decoder, the decoder before its stream.
struct TPicture {
    ComPtr<IWICImagingFactory> Factory;
    ComPtr<IWICStream> Stream;
    ComPtr<IWICBitmapDecoder> Decoder;
    ComPtr<IWICBitmapFrameDecode> Frame;
    GUID Container{};
    WICPixelFormatGUID Format{};
    UINT Width = 0, Height = 0;  // as stored
    int Orientation = 1;
    TPhotoTags Tags;

    UINT UprightWidth() const { return SwapsSides(Orientation) ? Height : Width; }
    UINT UprightHeight() const { return SwapsSides(Orientation) ? Width : Height; }
};

// The icon's largest image (ties: the one with more bits per pixel); the first frame of every
// other container.
HRESULT ChooseFrame(TPicture& picture) {
    HRESULT hr = picture.Decoder->GetFrame(0, &picture.Frame);
    if (FAILED(hr) || picture.Container != GUID_ContainerFormatIco) return hr;
    UINT count = 0;
    if (FAILED(picture.Decoder->GetFrameCount(&count))) return S_OK;
    auto measure = [&](IWICBitmapFrameDecode* frame, uint64_t& area, UINT& bits) {
        UINT w = 0, h = 0;
        area = SUCCEEDED(frame->GetSize(&w, &h)) ? uint64_t{w} * h : 0;
        bits = 0;
        WICPixelFormatGUID format;
        ComPtr<IWICComponentInfo> info;
        ComPtr<IWICPixelFormatInfo> formatInfo;
        if (SUCCEEDED(frame->GetPixelFormat(&format)) &&
            SUCCEEDED(picture.Factory->CreateComponentInfo(format, &info)) && SUCCEEDED(info.As(&formatInfo)))
            formatInfo->GetBitsPerPixel(&bits);
    };
    uint64_t bestArea;
    UINT bestBits;
    measure(picture.Frame.Get(), bestArea, bestBits);
    for (UINT i = 1; i < std::min(count, kMaxFramesCompared); ++i) {
        ComPtr<IWICBitmapFrameDecode> frame;
        if (FAILED(picture.Decoder->GetFrame(i, &frame))) continue;
        uint64_t area;
        UINT bits;
        measure(frame.Get(), area, bits);
        if (area > bestArea || (area == bestArea && bits > bestBits)) {
            picture.Frame = frame;
            bestArea = area;
            bestBits = bits;
        }
    }
    return S_OK;
}

std::string QueryText(IWICMetadataQueryReader* reader, const std::wstring& name) {
    TPropVariant value;
    if (FAILED(reader->GetMetadataByName(name.c_str(), &value.Value))) return {};
    if (value.Value.vt == VT_LPSTR && value.Value.pszVal)
        return CleanTagText(value.Value.pszVal, strlen(value.Value.pszVal));
    if (value.Value.vt == VT_LPWSTR && value.Value.pwszVal) {
        std::string text;
        for (const wchar_t* c = value.Value.pwszVal; *c; ++c) text += *c < 0x80 ? static_cast<char>(*c) : '?';
        return CleanTagText(text.c_str(), text.size());
    }
    return {};
}

int QueryOrientation(IWICMetadataQueryReader* reader, const std::wstring& name) {
    TPropVariant value;
    if (FAILED(reader->GetMetadataByName(name.c_str(), &value.Value))) return 0;
    const int orientation = value.Value.vt == VT_UI2 ? value.Value.uiVal : 0;
    return orientation >= 1 && orientation <= 8 ? orientation : 0;
}

// Orientation, camera model and date taken of a photo: through the component's metadata reader
// first (JPEG and TIFF), and from the file's own bytes for what that reader does not give (some
// implementations have no metadata reader for some formats, and none reads a PNG's eXIf chunk or
// a WebP file's EXIF chunk).
void ReadTags(TPicture& picture, const TInput& input) {
    const wchar_t* directory = picture.Container == GUID_ContainerFormatJpeg   ? L"/app1/ifd"
                               : picture.Container == GUID_ContainerFormatTiff ? L"/ifd"
                                                                               : nullptr;
    TPhotoTags& tags = picture.Tags;
    ComPtr<IWICMetadataQueryReader> reader;
    if (directory && SUCCEEDED(picture.Frame->GetMetadataQueryReader(&reader))) {
        const std::wstring base = directory;
        tags.Orientation = QueryOrientation(reader.Get(), base + L"/{ushort=274}");
        tags.Model = QueryText(reader.Get(), base + L"/{ushort=272}");
        tags.DateTaken = QueryText(reader.Get(), base + L"/exif/{ushort=36867}");
        if (tags.DateTaken.empty()) tags.DateTaken = QueryText(reader.Get(), base + L"/{ushort=306}");
    }
    if (tags.Orientation == 0 || tags.Model.empty() || tags.DateTaken.empty()) {
        const TPhotoTags own = ReadPhotoTags(input.Data(), input.Size());
        if (tags.Orientation == 0) tags.Orientation = own.Orientation;
        if (tags.Model.empty()) tags.Model = own.Model;
        if (tags.DateTaken.empty()) tags.DateTaken = own.DateTaken;
    }
    if (tags.Orientation != 0) picture.Orientation = tags.Orientation;
}

// The bytes of the bitmap's pixels, or 0 when it is larger than kMaxDibBytes: the photo readers'
// bound.
static_assert(kMaxDibBytes == TBitmap::kMaxPixelBytes);
uint64_t DibBytes(uint64_t width, uint64_t height) {
    if (width > INT32_MAX || height > INT32_MAX) return 0;
    return static_cast<uint64_t>(BoundedBitmapBytes(static_cast<int64_t>(width), static_cast<int64_t>(height)));
}

// Whether the header claims a picture whose bitmap would pass the bound, by the photo readers'
// rule: such a file is refused before any decoder sees it.
bool ClaimsTooLarge(const TInput& input) {
    uint64_t claimedWidth, claimedHeight;
    return ClaimsPastBound(input.Data(), input.Size(), claimedWidth, claimedHeight);
}

int OpenPicture(const TInput& input, TPicture& picture) {
    if (GImagingComponentRefused) return kUnknownFormat;
    if (ClaimsTooLarge(input)) return kNoMemory;
    picture.Factory = CreateImagingFactory();
    if (!picture.Factory) return kInternalError;
    if (input.Size() > UINT32_MAX) return kNoMemory;
    if (FAILED(picture.Factory->CreateStream(&picture.Stream)) ||
        FAILED(picture.Stream->InitializeFromMemory(const_cast<BYTE*>(input.Data()), static_cast<DWORD>(input.Size()))))
        return kInternalError;
    HRESULT hr = picture.Factory->CreateDecoderFromStream(picture.Stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                          &picture.Decoder);
    if (hr == WINCODEC_ERR_COMPONENTNOTFOUND) return kUnknownFormat;
    if (hr == E_OUTOFMEMORY) return kNoMemory;
    if (FAILED(hr)) return kBrokenData;
    if (FAILED(picture.Decoder->GetContainerFormat(&picture.Container))) return kBrokenData;
    // The program reads bitmaps itself; one reader keeps one picture for the same bytes.
    if (picture.Container == GUID_ContainerFormatBmp) return kUnknownFormat;
    if (FAILED(ChooseFrame(picture))) return kBrokenData;
    if (FAILED(picture.Frame->GetSize(&picture.Width, &picture.Height)) ||
        FAILED(picture.Frame->GetPixelFormat(&picture.Format)))
        return kBrokenData;
    if (picture.Width == 0 || picture.Height == 0) return kBrokenData;
    ReadTags(picture, input);
    return kSuccess;
}

// Formats that never carry alpha: these are asked for at 24 bits first; everything else goes
// through 32-bit BGRA and is laid onto white.
bool IsOpaque(const WICPixelFormatGUID& format) {
    static const GUID kOpaque[] = {
        GUID_WICPixelFormat24bppBGR,           GUID_WICPixelFormat24bppRGB,
        GUID_WICPixelFormat32bppBGR,           GUID_WICPixelFormat48bppRGB,
        GUID_WICPixelFormat48bppBGR,           GUID_WICPixelFormat48bppRGBFixedPoint,
        GUID_WICPixelFormat48bppRGBHalf,       GUID_WICPixelFormat96bppRGBFloat,
        GUID_WICPixelFormat128bppRGBFloat,     GUID_WICPixelFormatBlackWhite,
        GUID_WICPixelFormat2bppGray,           GUID_WICPixelFormat4bppGray,
        GUID_WICPixelFormat8bppGray,           GUID_WICPixelFormat16bppGray,
        GUID_WICPixelFormat16bppGrayHalf,      GUID_WICPixelFormat16bppGrayFixedPoint,
        GUID_WICPixelFormat32bppGrayFloat,     GUID_WICPixelFormat32bppGrayFixedPoint,
        GUID_WICPixelFormat16bppBGR555,        GUID_WICPixelFormat16bppBGR565,
        GUID_WICPixelFormat32bppCMYK,          GUID_WICPixelFormat64bppCMYK,
    };
    return std::find(std::begin(kOpaque), std::end(kOpaque), format) != std::end(kOpaque);
}

// The layouts converted here when the format converter declines them.
TOwnLayout OwnLayoutOf(const WICPixelFormatGUID& format) {
    if (format == GUID_WICPixelFormat64bppCMYK) return TOwnLayout::Cmyk64;
    if (format == GUID_WICPixelFormat64bppPRGBA) return TOwnLayout::Prgba64;
    if (format == GUID_WICPixelFormat96bppRGBFloat) return TOwnLayout::RgbFloat96;
    if (format == GUID_WICPixelFormat128bppRGBAFloat) return TOwnLayout::RgbaFloat128;
    if (format == GUID_WICPixelFormat128bppPRGBAFloat) return TOwnLayout::PrgbaFloat128;
    return TOwnLayout::None;
}

// A converter that does not offer a conversion says so when it is set up or, as Wine's does for
// grey, palette and 16-bit sources to 24 bits, only when it is first asked for pixels.
bool Declined(HRESULT hr) {
    return hr == WINCODEC_ERR_UNSUPPORTEDOPERATION || hr == WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT || hr == E_NOTIMPL ||
           hr == WINCODEC_ERR_COMPONENTNOTFOUND || hr == WINCODEC_ERR_UNSUPPORTEDVERSION;
}

int FailureResult(HRESULT hr) { return hr == E_OUTOFMEMORY ? kNoMemory : kBrokenData; }

// Where the rows of the picture come from: 24-bit BGR, 32-bit BGRA with straight alpha, or the
// frame's own pixels in a layout converted here to 32-bit BGRA.
struct TRows {
    ComPtr<IWICBitmapSource> Source;
    UINT SourceBytes = 0;  // bytes of a pixel as the source gives it
    TOwnLayout Own = TOwnLayout::None;
    UINT Bytes() const { return Own == TOwnLayout::None ? SourceBytes : 4; }  // after conversion
};

// The pixels of the first row's start through the source: a converter's refusal shows here.
constexpr UINT kTriedPixels = 16;
constexpr UINT kMostBytesPerPixel = 16;

HRESULT TryFirstPixels(IWICBitmapSource* source, UINT width, UINT bytesPerPixel) {
    uint8_t pixels[kTriedPixels * kMostBytesPerPixel];
    const UINT count = std::min(width, kTriedPixels);
    const WICRect rect{0, 0, static_cast<INT>(count), 1};
    return source->CopyPixels(&rect, count * bytesPerPixel, count * bytesPerPixel, pixels);
}

// The frame as 24-bit or 32-bit rows: the frame itself when it is stored so, else the format
// converter (to 24 bits first for opaque pictures, to 32 first for others, the other size when
// the first is declined), and the filter's own conversion where the converter takes neither.
int OpenRows(const TPicture& picture, TRows& rows) {
    struct TTarget {
        const GUID* Format;
        UINT Bytes;
    };
    const TTarget bgr{&GUID_WICPixelFormat24bppBGR, 3}, bgra{&GUID_WICPixelFormat32bppBGRA, 4};
    const bool opaque = IsOpaque(picture.Format);
    for (const TTarget& target : {opaque ? bgr : bgra, opaque ? bgra : bgr}) {
        // A layout with alpha that is converted here keeps its alpha rather than lose it at 24 bits.
        if (!opaque && target.Bytes == 3 && OwnLayoutOf(picture.Format) != TOwnLayout::None) break;
        ComPtr<IWICBitmapSource> source = picture.Frame;
        HRESULT hr = S_OK;
        if (picture.Format != *target.Format) {
            ComPtr<IWICFormatConverter> converter;
            if (FAILED(picture.Factory->CreateFormatConverter(&converter))) return kInternalError;
            hr = converter->Initialize(picture.Frame.Get(), *target.Format, WICBitmapDitherTypeNone, nullptr, 0.0,
                                       WICBitmapPaletteTypeCustom);
            source = converter;
        }
        if (SUCCEEDED(hr)) hr = TryFirstPixels(source.Get(), picture.Width, target.Bytes);
        if (SUCCEEDED(hr)) {
            rows.Source = source;
            rows.SourceBytes = target.Bytes;
            return kSuccess;
        }
        if (!Declined(hr)) return FailureResult(hr);
    }
    const TOwnLayout own = OwnLayoutOf(picture.Format);
    if (own == TOwnLayout::None) return kUnknownFormat;
    rows.Source = picture.Frame;
    rows.SourceBytes = OwnLayoutBytes(own);
    rows.Own = own;
    const HRESULT hr = TryFirstPixels(rows.Source.Get(), picture.Width, rows.SourceBytes);
    return SUCCEEDED(hr) ? kSuccess : FailureResult(hr);
}

UINT BitsPerPixel(IWICImagingFactory* factory, const WICPixelFormatGUID& format) {
    ComPtr<IWICComponentInfo> info;
    ComPtr<IWICPixelFormatInfo> formatInfo;
    UINT bits = 0;
    if (SUCCEEDED(factory->CreateComponentInfo(format, &info)) && SUCCEEDED(info.As(&formatInfo)))
        formatInfo->GetBitsPerPixel(&bits);
    return bits;
}

uint16_t Density(double dpi) {
    return std::isfinite(dpi) && dpi > 0 ? static_cast<uint16_t>(std::min(std::lround(dpi), 65535L)) : 0;
}

// A local-memory block, freed unless handed over.
class TLocalBlock {
public:
    explicit TLocalBlock(SIZE_T bytes, UINT flags = LMEM_MOVEABLE) : FHandle(LocalAlloc(flags, bytes)) {}
    ~TLocalBlock() {
        if (FAddress) LocalUnlock(FHandle);
        if (FHandle) LocalFree(FHandle);
    }
    TLocalBlock(const TLocalBlock&) = delete;
    TLocalBlock& operator=(const TLocalBlock&) = delete;

    explicit operator bool() const { return FHandle != nullptr; }
    uint8_t* Lock() {
        if (!FAddress) FAddress = static_cast<uint8_t*>(LocalLock(FHandle));
        return FAddress;
    }
    HLOCAL Release() {
        if (FAddress) LocalUnlock(FHandle);
        FAddress = nullptr;
        return std::exchange(FHandle, nullptr);
    }

private:
    HLOCAL FHandle;
    uint8_t* FAddress = nullptr;
};

std::string InfoText(const TPhotoTags& tags) {
    std::string text;
    if (!tags.Model.empty()) text += "Camera: " + tags.Model + "\r\n";
    if (!tags.DateTaken.empty()) text += "Taken: " + tags.DateTaken + "\r\n";
    return text;
}

// The picture text as a local-memory block (none for an empty text).
int TextBlock(const std::string& infoText, HLOCAL& text) {
    text = nullptr;
    if (infoText.empty()) return kSuccess;
    TLocalBlock block(infoText.size() + 1, LMEM_MOVEABLE | LMEM_ZEROINIT);
    if (!block) return kNoMemory;
    uint8_t* address = block.Lock();
    if (!address) return kMemoryError;
    std::memcpy(address, infoText.c_str(), infoText.size() + 1);
    text = block.Release();
    return kSuccess;
}

// Lays rows first..first+count-1 of a picture stored width x height (top-down, bytesPerPixel 3
// or 4 with straight alpha) into the upright bottom-up bitmap. A row that stays a row in the
// same order is copied whole; for orientations 5 to 8 a stored row becomes a column.
void PlaceRows(int orientation, UINT width, UINT height, const uint8_t* band, uint64_t bandStride, UINT first,
               UINT count, UINT bytesPerPixel, uint8_t* dib, uint64_t dibStride) {
    const TPlacement& p = kPlacements[orientation];
    const int64_t w1 = int64_t{width} - 1, h1 = int64_t{height} - 1;
    const int64_t uprightHeight = SwapsSides(orientation) ? width : height;
    const int64_t cx = (p.XFromWidth ? w1 : 0) + (p.XFromHeight ? h1 : 0);
    const int64_t cy = (p.YFromWidth ? w1 : 0) + (p.YFromHeight ? h1 : 0);
    // Address of an upright pixel in the bottom-up bitmap; one step in x of the stored
    // picture moves the address by a fixed amount.
    auto address = [&](int64_t x, int64_t y) {
        const int64_t ux = p.Ax * x + p.Bx * y + cx, uy = p.Ay * x + p.By * y + cy;
        return (uprightHeight - 1 - uy) * static_cast<int64_t>(dibStride) + ux * int64_t{kBytesPerPixel};
    };
    const int64_t step = address(1, 0) - address(0, 0);
    // The padding at the end of each upright row, the only part that no pixel covers, is made
    // zero as the row is first written: a row that stays a row when it is placed, every upright
    // row (each a column of stored rows) with the first stored row.
    const uint64_t pixelBytes = uint64_t(SwapsSides(orientation) ? height : width) * kBytesPerPixel;
    const auto zeroPadding = [&](int64_t uprightRow) {
        std::memset(dib + (uprightHeight - 1 - uprightRow) * static_cast<int64_t>(dibStride) + pixelBytes, 0,
                    dibStride - pixelBytes);
    };
    if (SwapsSides(orientation) && first == 0 && count > 0 && dibStride != pixelBytes)
        for (int64_t uy = 0; uy < uprightHeight; ++uy) zeroPadding(uy);
    for (UINT row = 0; row < count; ++row) {
        const int64_t y = int64_t{first} + row;
        const uint8_t* in = band + row * bandStride;
        uint8_t* out = dib + address(0, y);
        if (!SwapsSides(orientation) && dibStride != pixelBytes) zeroPadding(p.By * y + cy);
        if (bytesPerPixel == kBytesPerPixel && step == kBytesPerPixel) {
            std::memcpy(out, in, size_t{width} * kBytesPerPixel);
            continue;
        }
        for (UINT x = 0; x < width; ++x, in += bytesPerPixel, out += step) {
            if (bytesPerPixel == 3) {
                out[0] = in[0], out[1] = in[1], out[2] = in[2];
            } else {
                // Straight alpha over white, rounded to nearest.
                const unsigned a = in[3], white = 255 * (255 - a);
                out[0] = static_cast<uint8_t>((in[0] * a + white + 127) / 255);
                out[1] = static_cast<uint8_t>((in[1] * a + white + 127) / 255);
                out[2] = static_cast<uint8_t>((in[2] * a + white + 127) / 255);
            }
        }
    }
}

// Called after each band of rows with the rows done so far; true asks to stop.
using TBandDone = std::function<bool(UINT done)>;

// 24-bit rows that stay rows (orientations 1 to 4) are copied by the source straight into the
// bitmap's rows, one at a time, so that no copy of the picture is held beside the bitmap: the
// bottom-up order and a turn upside down are where each row goes, a mirror is the row reversed
// in place.
int CopyRowsInPlace(const TPicture& picture, const TRows& rows, UINT bandRows, uint8_t* dib, uint64_t dibStride,
                    const TBandDone& bandDone) {
    const int orientation = picture.Orientation;
    const bool upsideDown = orientation == 3 || orientation == 4, mirrored = orientation == 2 || orientation == 3;
    const UINT rowBytes = picture.Width * kBytesPerPixel;
    for (UINT first = 0; first < picture.Height; first += bandRows) {
        const UINT count = std::min(bandRows, picture.Height - first);
        for (UINT y = first; y < first + count; ++y) {
            // Stored row y is upright row y, or height - 1 - y when upside down; the bitmap keeps
            // the upright rows from the bottom up.
            uint8_t* row = dib + (upsideDown ? y : picture.Height - 1 - y) * dibStride;
            const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(picture.Width), 1};
            const HRESULT hr = rows.Source->CopyPixels(&rect, rowBytes, rowBytes, row);
            if (FAILED(hr)) return FailureResult(hr);
            std::memset(row + rowBytes, 0, dibStride - rowBytes);  // the padding, which no pixel covers
            if (mirrored)
                for (uint8_t *left = row, *right = row + rowBytes - kBytesPerPixel; left < right;
                     left += kBytesPerPixel, right -= kBytesPerPixel)
                    std::swap_ranges(left, left + kBytesPerPixel, right);
        }
        if (bandDone(first + count)) return kAborted;
    }
    return kSuccess;
}

// Every other case: bands of rows through a buffer of at most kBandBytes (a row at least), each
// converted here where the layout is the filter's own, then placed pixel by pixel.
int CopyRowsThroughBand(const TPicture& picture, const TRows& rows, UINT bandRows, uint8_t* dib, uint64_t dibStride,
                        const TBandDone& bandDone) {
    const uint64_t bandStride = uint64_t{picture.Width} * rows.SourceBytes;
    std::vector<uint8_t> band(bandStride * bandRows);
    for (UINT first = 0; first < picture.Height; first += bandRows) {
        const UINT count = std::min(bandRows, picture.Height - first);
        const WICRect rect{0, static_cast<INT>(first), static_cast<INT>(picture.Width), static_cast<INT>(count)};
        const HRESULT hr = rows.Source->CopyPixels(&rect, static_cast<UINT>(bandStride),
                                                   static_cast<UINT>(bandStride * count), band.data());
        if (FAILED(hr)) return FailureResult(hr);
        if (rows.Own != TOwnLayout::None)
            for (UINT row = 0; row < count; ++row) ToBgra(rows.Own, band.data() + row * bandStride, picture.Width);
        PlaceRows(picture.Orientation, picture.Width, picture.Height, band.data(), bandStride, first, count,
                  rows.Bytes(), dib, dibStride);
        if (bandDone(first + count)) return kAborted;
    }
    return kSuccess;
}

// The bitmap handed over: a header block and a block of pixels of the upright size, both locked
// while it is filled. Nothing writes the pixels' block but the rows placed in it (their padding
// with them), so that its pages come into memory only as the rows are decoded: a small file that
// declares a large picture and fails early costs little.
class TDib {
public:
    // bytes as DibBytes gives them for width x height, not 0.
    TDib(uint64_t width, uint64_t height, uint64_t bytes)
        : Width(width), Height(height), Stride(DibRowBytes(width)), FBytes(bytes),
          FInfo(sizeof(BITMAPINFOHEADER), LMEM_MOVEABLE | LMEM_ZEROINIT), FBits(static_cast<SIZE_T>(bytes)) {}

    // kSuccess, or why the blocks cannot be had.
    int Open() {
        if (!FInfo || !FBits) return kNoMemory;
        Pixels = FBits.Lock();
        FHeader = reinterpret_cast<BITMAPINFOHEADER*>(FInfo.Lock());
        if (!Pixels || !FHeader) return kMemoryError;
        return kSuccess;
    }

    // Writes the header, with the upright picture's density in dots per inch, and hands both
    // blocks over.
    void HandOver(double dpiX, double dpiY, HLOCAL* bitmapInfo, HLOCAL* bits) {
        constexpr double kInchesPerMetre = 1 / 0.0254;
        FHeader->biSize = sizeof(BITMAPINFOHEADER);
        FHeader->biWidth = static_cast<LONG>(Width);
        FHeader->biHeight = static_cast<LONG>(Height);  // positive: bottom-up
        FHeader->biPlanes = 1;
        FHeader->biBitCount = 24;
        FHeader->biCompression = BI_RGB;
        FHeader->biSizeImage = static_cast<DWORD>(FBytes);
        FHeader->biXPelsPerMeter = static_cast<LONG>(std::lround(Density(dpiX) * kInchesPerMetre));
        FHeader->biYPelsPerMeter = static_cast<LONG>(std::lround(Density(dpiY) * kInchesPerMetre));
        *bitmapInfo = FInfo.Release();
        *bits = FBits.Release();
    }

    const uint64_t Width, Height, Stride;
    uint8_t* Pixels = nullptr;

private:
    const uint64_t FBytes;
    TLocalBlock FInfo, FBits;
    BITMAPINFOHEADER* FHeader = nullptr;
};

int Decode(const TInput& input, HLOCAL* bitmapInfo, HLOCAL* bits, TProgressCallback progress, intptr_t progressData) {
    TPicture picture;
    if (const int result = OpenPicture(input, picture); result != kSuccess) return result;
    const uint64_t width = picture.UprightWidth(), height = picture.UprightHeight();
    const uint64_t dibBytes = DibBytes(width, height);
    if (dibBytes == 0) return kNoMemory;

    TRows rows;
    if (const int result = OpenRows(picture, rows); result != kSuccess) return result;
    const uint64_t rowBytes = uint64_t{picture.Width} * rows.SourceBytes;  // the widest a row gets
    if (rowBytes > UINT32_MAX) return kNoMemory;
    const UINT bandRows = static_cast<UINT>(std::clamp<uint64_t>(kBandBytes / rowBytes, 1, picture.Height));

    TDib dib(width, height, dibBytes);
    if (const int result = dib.Open(); result != kSuccess) return result;

    if (progress && progress(0, static_cast<int>(picture.Height), progressData) != 0) return kAborted;
    const auto bandDone = [&](UINT done) {
        return progress && progress(static_cast<int>(done), static_cast<int>(picture.Height), progressData) != 0;
    };
    const int result = rows.Bytes() == kBytesPerPixel && !SwapsSides(picture.Orientation)
                           ? CopyRowsInPlace(picture, rows, bandRows, dib.Pixels, dib.Stride, bandDone)
                           : CopyRowsThroughBand(picture, rows, bandRows, dib.Pixels, dib.Stride, bandDone);
    if (result != kSuccess) return result;

    double dpiX = 0, dpiY = 0;
    picture.Frame->GetResolution(&dpiX, &dpiY);
    if (SwapsSides(picture.Orientation)) std::swap(dpiX, dpiY);
    dib.HandOver(dpiX, dpiY, bitmapInfo, bits);
    return kSuccess;
}

// ---- Photos through the program's own readers ----

// The input's bytes as the readers take them: read-only, never copied.
class TInputStream : public TStream {
public:
    explicit TInputStream(const TInput& input) : FData(input.Data()), FSize(static_cast<int64_t>(input.Size())) {}

    int64_t Read(void* buffer, int64_t count) override {
        if (count <= 0 || FPosition >= FSize) return 0;
        const int64_t n = std::min(count, FSize - FPosition);
        std::memcpy(buffer, FData + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? FPosition : FSize;
        if (offset < -base || offset > INT64_MAX - base) throw EStreamError("Invalid stream position");
        FPosition = base + offset;
        return FPosition;
    }
    int64_t Size() override { return FSize; }

private:
    const uint8_t* FData;
    int64_t FSize;
    int64_t FPosition = 0;
};

// Runs body, which reads a photo, and turns what a reader raises into a result code: a stop
// asked for, a picture past the bound or memory run out, data the reader cannot read.
template <class Body>
int PhotoGuarded(Body body) {
    try {
        return body();
    } catch (const EAbort&) {
        return kAborted;
    } catch (const EOutOfMemory&) {
        return kNoMemory;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const EInvalidGraphic&) {
        return kBrokenData;
    } catch (const EStreamError&) {
        return kBrokenData;
    }
}

// The reader of the input's photo, its header read.
std::unique_ptr<TPhotoSource> OpenPhotoInput(const TInput& input) {
    return OpenPhotoStream(std::make_unique<TInputStream>(input), "picture");
}

// The formats read by the photo readers rather than the imaging component: JPEG, PNG, WebP, GIF,
// and a TIFF file whose layout and coding libtiff's reader sets out to read. The imaging component
// keeps the TIFF files it does not (fax coding, floating point, 16-bit CMYK), and a TIFF whose
// header libtiff cannot read at all, as it keeps every format the readers do not know.
bool IsPhoto(const TInput& input) {
    switch (SniffPhotoFormat(input.Data(), input.Size())) {
        case TPhotoFormat::Jpeg:
        case TPhotoFormat::Png:
        case TPhotoFormat::Webp:
        case TPhotoFormat::Gif: return true;
        case TPhotoFormat::Tiff:
            try {
                OpenPhotoInput(input);
            } catch (const EDamagedGraphic&) {
                return false;
            } catch (const Exception&) {
                // Too large, or out of memory: the readers' road says so.
            } catch (const std::bad_alloc&) {
            }
            return true;
        default: return false;
    }
}

// The density the header gives, in dots per inch, upright; 0 where it gives none.
void PhotoDensity(const TInput& input, int orientation, double& dpiX, double& dpiY) {
    THeaderInfo header;
    dpiX = dpiY = 0;
    if (ReadHeaderInfo(input.Data(), input.Size(), header)) dpiX = header.DpiX, dpiY = header.DpiY;
    if (SwapsSides(orientation)) std::swap(dpiX, dpiY);
}

// Each stored row goes into the bitmap as it arrives, so that the bitmap is the only copy of the
// picture. The progress callback is called before the first row and after each band of rows;
// once it answers non-zero the reader is stopped and no more calls are made.
int DecodePhoto(const TInput& input, HLOCAL* bitmapInfo, HLOCAL* bits, TProgressCallback progress,
                intptr_t progressData) {
    const std::unique_ptr<TPhotoSource> source = OpenPhotoInput(input);
    const int orientation = source->Orientation();
    const UINT storedWidth = static_cast<UINT>(source->Width()), storedHeight = static_cast<UINT>(source->Height());
    const uint64_t width = static_cast<uint64_t>(source->UprightWidth());
    const uint64_t height = static_cast<uint64_t>(source->UprightHeight());
    const uint64_t dibBytes = DibBytes(width, height);
    if (dibBytes == 0) return kNoMemory;
    const uint64_t rowBytes = uint64_t{storedWidth} * kBytesPerPixel;
    const UINT bandRows = static_cast<UINT>(std::clamp<uint64_t>(kBandBytes / rowBytes, 1, storedHeight));

    TDib dib(width, height, dibBytes);
    if (const int result = dib.Open(); result != kSuccess) return result;

    if (progress && progress(0, static_cast<int>(storedHeight), progressData) != 0) return kAborted;
    std::atomic<bool> stop{false};
    source->SetStop(&stop);
    UINT done = 0;
    source->ReadEveryRow([&](int row, const uint8_t* pixels) {
        if (stop) return;
        PlaceRows(orientation, storedWidth, storedHeight, pixels, rowBytes, static_cast<UINT>(row), 1, kBytesPerPixel,
                  dib.Pixels, dib.Stride);
        ++done;
        if ((done % bandRows == 0 || done == storedHeight) && progress &&
            progress(static_cast<int>(done), static_cast<int>(storedHeight), progressData) != 0)
            stop = true;
    });
    // A reader may come to the end before it looks at the flag again.
    if (stop) return kAborted;
    if (done != storedHeight) return kBrokenData;

    double dpiX, dpiY;
    PhotoDensity(input, orientation, dpiX, dpiY);
    dib.HandOver(dpiX, dpiY, bitmapInfo, bits);
    return kSuccess;
}

int PhotoPictureInfo(const TInput& input, TPictureInfo& info) {
    const std::unique_ptr<TPhotoSource> source = OpenPhotoInput(input);
    const uint64_t width = static_cast<uint64_t>(source->UprightWidth());
    const uint64_t height = static_cast<uint64_t>(source->UprightHeight());
    if (DibBytes(width, height) == 0) return kNoMemory;
    THeaderInfo header;
    const int bitsPerPixel = ReadHeaderInfo(input.Data(), input.Size(), header) ? header.BitsPerPixel : 24;
    double dpiX, dpiY;
    PhotoDensity(input, source->Orientation(), dpiX, dpiY);
    HLOCAL text = nullptr;
    if (const int result = TextBlock(InfoText(ReadPhotoTags(input.Data(), input.Size())), text); result != kSuccess)
        return result;
    info.Left = 0;
    info.Top = 0;
    info.Width = static_cast<int32_t>(width);
    info.Height = static_cast<int32_t>(height);
    info.XDensity = Density(dpiX);
    info.YDensity = Density(dpiY);
    info.ColorDepth = static_cast<int16_t>(std::clamp(bitsPerPixel, 0, 255));
    info.HInfo = text;
    return kSuccess;
}

}  // namespace

int ReadPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo* info) {
    if (!info) return kMemoryError;
    TInput input;
    if (const int result = input.Open(buffer, length, flag); result != kSuccess) return result;
    if (IsPhoto(input)) return PhotoGuarded([&] { return PhotoPictureInfo(input, *info); });
    TComApartment apartment;
    if (!apartment.Ok()) return kInternalError;
    TPicture picture;
    if (const int result = OpenPicture(input, picture); result != kSuccess) return result;
    if (picture.UprightWidth() > INT32_MAX || picture.UprightHeight() > INT32_MAX) return kNoMemory;

    double dpiX = 0, dpiY = 0;
    picture.Frame->GetResolution(&dpiX, &dpiY);
    if (SwapsSides(picture.Orientation)) std::swap(dpiX, dpiY);
    HLOCAL text = nullptr;
    if (const int result = TextBlock(InfoText(picture.Tags), text); result != kSuccess) return result;
    info->Left = 0;
    info->Top = 0;
    info->Width = static_cast<int32_t>(picture.UprightWidth());
    info->Height = static_cast<int32_t>(picture.UprightHeight());
    info->XDensity = Density(dpiX);
    info->YDensity = Density(dpiY);
    info->ColorDepth = static_cast<int16_t>(BitsPerPixel(picture.Factory.Get(), picture.Format));
    info->HInfo = text;
    return kSuccess;
}

int ReadPicture(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo, HLOCAL* bits,
                TProgressCallback progress, intptr_t progressData) {
    if (!bitmapInfo || !bits) return kMemoryError;
    TInput input;
    if (const int result = input.Open(buffer, length, flag); result != kSuccess) return result;
    if (IsPhoto(input))
        return PhotoGuarded([&] { return DecodePhoto(input, bitmapInfo, bits, progress, progressData); });
    TComApartment apartment;
    if (!apartment.Ok()) return kInternalError;
    return Decode(input, bitmapInfo, bits, progress, progressData);
}

void SetImagingComponentRefused(bool refused) { GImagingComponentRefused = refused; }

}  // namespace velmira::wic
