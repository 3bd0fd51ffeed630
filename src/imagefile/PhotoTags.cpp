#include "PhotoTags.h"

#include <cstring>

namespace velmira::wic {

namespace {

// Tags of the first directory and of the Exif directory.
constexpr uint16_t kTagModel = 0x0110;
constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagDateTime = 0x0132;
constexpr uint16_t kTagExifDirectory = 0x8769;
constexpr uint16_t kTagDateTimeOriginal = 0x9003;

// Field types.
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;

constexpr size_t kTiffHeaderBytes = 8;  // byte order, 42, offset of the first directory
constexpr size_t kEntryBytes = 12;      // tag, type, count, value or its offset
// A directory with more entries than this is taken as garbage.
constexpr unsigned kMaxEntries = 1000;

// JPEG markers.
constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerEoi = 0xD9;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerApp0 = 0xE0;
constexpr uint8_t kMarkerApp1 = 0xE1;
constexpr uint8_t kMarkerTem = 0x01;
constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};

class TTiffReader {
public:
    TTiffReader(const uint8_t* data, size_t size) : FData(data), FSize(size) {}

    bool Header(uint32_t& firstDirectory) {
        if (FSize < kTiffHeaderBytes) return false;
        if (FData[0] == 'I' && FData[1] == 'I')
            FLittle = true;
        else if (FData[0] == 'M' && FData[1] == 'M')
            FLittle = false;
        else
            return false;
        if (U16(2) != 42) return false;
        firstDirectory = U32(4);
        return true;
    }

    // Calls visit(tag, type, count, entryOffset) for every entry of the directory at offset.
    template <class Visit>
    void Directory(uint32_t offset, Visit visit) const {
        if (offset > FSize || FSize - offset < 2) return;
        const unsigned count = U16(offset);
        if (count > kMaxEntries || (FSize - offset - 2) / kEntryBytes < count) return;
        for (unsigned i = 0; i < count; ++i) {
            const size_t entry = offset + 2 + size_t{i} * kEntryBytes;
            visit(U16(entry), U16(entry + 2), U32(entry + 4), entry);
        }
    }

    uint16_t U16(size_t at) const {
        return FLittle ? uint16_t(FData[at] | FData[at + 1] << 8) : uint16_t(FData[at] << 8 | FData[at + 1]);
    }
    uint32_t U32(size_t at) const {
        const uint32_t b0 = FData[at], b1 = FData[at + 1], b2 = FData[at + 2], b3 = FData[at + 3];
        return FLittle ? b0 | b1 << 8 | b2 << 16 | b3 << 24 : b0 << 24 | b1 << 16 | b2 << 8 | b3;
    }

    // An ASCII field: up to four bytes in the entry itself, longer ones at an offset.
    std::string Text(uint16_t type, uint32_t count, size_t entry) const {
        if (type != kTypeAscii || count == 0) return {};
        if (count <= 4) return CleanTagText(reinterpret_cast<const char*>(FData + entry + 8), count);
        const uint32_t at = U32(entry + 8);
        if (at > FSize || FSize - at < count) return {};
        return CleanTagText(reinterpret_cast<const char*>(FData + at), count);
    }

    // The first SHORT of a field: in the entry for up to two, else at its offset.
    bool FirstShort(uint16_t type, uint32_t count, size_t entry, uint32_t& value) const {
        if (type != kTypeShort || count == 0) return false;
        size_t at = entry + 8;
        if (count > 2) {
            at = U32(entry + 8);
            if (at > FSize || FSize - at < 2) return false;
        }
        value = U16(at);
        return true;
    }

    // A RATIONAL, always at its offset; false for a zero denominator.
    bool Rational(uint16_t type, uint32_t count, size_t entry, double& value) const {
        if (type != kTypeRational || count != 1) return false;
        const uint32_t at = U32(entry + 8);
        if (at > FSize || FSize - at < 8) return false;
        const uint32_t denominator = U32(at + 4);
        if (denominator == 0) return false;
        value = double(U32(at)) / denominator;
        return true;
    }

    // A SHORT or LONG held in the entry.
    bool Number(uint16_t type, uint32_t count, size_t entry, uint32_t& value) const {
        if (count != 1) return false;
        if (type == kTypeShort) {
            value = U16(entry + 8);
            return true;
        }
        if (type == kTypeLong) {
            value = U32(entry + 8);
            return true;
        }
        return false;
    }

private:
    const uint8_t* FData;
    size_t FSize;
    bool FLittle = true;
};

TPhotoTags ReadTiffTags(const uint8_t* data, size_t size) {
    TPhotoTags tags;
    TTiffReader tiff(data, size);
    uint32_t first;
    if (!tiff.Header(first)) return tags;
    uint32_t exifDirectory = 0;
    std::string dateTime;
    tiff.Directory(first, [&](uint16_t tag, uint16_t type, uint32_t count, size_t entry) {
        uint32_t value;
        switch (tag) {
            case kTagOrientation:
                if (tiff.Number(type, count, entry, value) && value >= 1 && value <= 8)
                    tags.Orientation = static_cast<int>(value);
                break;
            case kTagModel: tags.Model = tiff.Text(type, count, entry); break;
            case kTagDateTime: dateTime = tiff.Text(type, count, entry); break;
            case kTagExifDirectory:
                if (tiff.Number(type, count, entry, value)) exifDirectory = value;
                break;
            default: break;
        }
    });
    if (exifDirectory != 0 && exifDirectory != first) {
        tiff.Directory(exifDirectory, [&](uint16_t tag, uint16_t type, uint32_t count, size_t entry) {
            if (tag == kTagDateTimeOriginal) tags.DateTaken = tiff.Text(type, count, entry);
        });
    }
    if (tags.DateTaken.empty()) tags.DateTaken = dateTime;
    return tags;
}

// Calls visit(marker, payload, payloadBytes) for each marker segment before the scan until it
// returns true.
template <class Visit>
void WalkJpeg(const uint8_t* data, size_t size, Visit visit) {
    size_t at = 2;  // past the start-of-image marker
    for (int segments = 0; at + 4 <= size && segments < 10000; ++segments) {
        if (data[at] != 0xFF) return;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == kMarkerEoi || marker == kMarkerSos) return;
        if (marker == kMarkerTem || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        const size_t length = size_t{data[at + 2]} << 8 | data[at + 3];  // counts itself
        if (length < 2 || length > size - at - 2) return;
        if (visit(marker, data + at + 4, length - 2)) return;
        at += 2 + length;
    }
}

TPhotoTags ReadJpegTags(const uint8_t* data, size_t size) {
    TPhotoTags tags;
    WalkJpeg(data, size, [&](uint8_t marker, const uint8_t* payload, size_t bytes) {
        if (marker != kMarkerApp1 || bytes < sizeof kExifId || std::memcmp(payload, kExifId, sizeof kExifId) != 0)
            return false;
        tags = ReadTiffTags(payload + sizeof kExifId, bytes - sizeof kExifId);
        return true;
    });
    return tags;
}

uint32_t Le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint32_t Be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr size_t kBmpInfoOffset = 14;
constexpr uint32_t kBmpCoreHeaderBytes = 12;

bool IsFrameMarker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

}  // namespace

std::string CleanTagText(const char* text, size_t size) {
    std::string clean;
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && clean.size() < kMaxTagText) clean += static_cast<char>(c);
    }
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    return clean;
}

bool ReadClaimedSize(const uint8_t* data, size_t size, uint64_t& width, uint64_t& height) {
    width = height = 0;
    if (size >= 24 && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0) {
        width = Be(data + 16, 4), height = Be(data + 20, 4);  // IHDR, the first chunk
        return true;
    }
    if (size >= 13 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0)) {
        // The first frame, the picture read, whatever the logical screen: past the screen's
        // descriptor and colour table, over the extensions before it.
        constexpr uint8_t kExtension = 0x21, kImage = 0x2C;
        size_t at = 13;
        if (data[10] & 0x80) at += size_t{3} << ((data[10] & 7) + 1);
        for (int blocks = 0; at < size && data[at] == kExtension && blocks < 10000; ++blocks) {
            at += 2;  // the introducer and the label, then sub-blocks up to an empty one
            while (at < size && data[at] != 0) at += size_t{data[at]} + 1;
            ++at;
        }
        if (at >= size || data[at] != kImage || size - at < 9) return false;
        width = Le(data + at + 5, 2), height = Le(data + at + 7, 2);  // after the frame's position
        return true;
    }
    if (size >= 2 && data[0] == 0xFF && data[1] == kMarkerSoi) {
        WalkJpeg(data, size, [&](uint8_t marker, const uint8_t* payload, size_t bytes) {
            if (!IsFrameMarker(marker) || bytes < 5) return false;
            height = Be(payload + 1, 2), width = Be(payload + 3, 2);  // after the sample precision
            return true;
        });
        return width != 0 || height != 0;
    }
    if (size >= kBmpInfoOffset + 16 && data[0] == 'B' && data[1] == 'M') {
        const uint32_t infoBytes = Le(data + kBmpInfoOffset, 4);
        const uint8_t* info = data + kBmpInfoOffset + 4;
        if (infoBytes == kBmpCoreHeaderBytes) {
            width = Le(info, 2), height = Le(info + 2, 2);
        } else {
            const int32_t w = static_cast<int32_t>(Le(info, 4)), h = static_cast<int32_t>(Le(info + 4, 4));
            width = w < 0 ? 0 - uint64_t(int64_t{w}) : uint64_t(w);  // negative heights mean top-down
            height = h < 0 ? 0 - uint64_t(int64_t{h}) : uint64_t(h);
        }
        return true;
    }
    TTiffReader tiff(data, size);
    uint32_t first;
    if (!tiff.Header(first)) return false;
    tiff.Directory(first, [&](uint16_t tag, uint16_t type, uint32_t count, size_t entry) {
        uint32_t value;
        if (tag == kTagImageWidth && tiff.Number(type, count, entry, value)) width = value;
        if (tag == kTagImageLength && tiff.Number(type, count, entry, value)) height = value;
    });
    return width != 0 || height != 0;
}

bool ReadHeaderInfo(const uint8_t* data, size_t size, THeaderInfo& info) {
    info = THeaderInfo{};
    if (size >= 2 && data[0] == 0xFF && data[1] == kMarkerSoi) {
        bool frame = false;
        WalkJpeg(data, size, [&](uint8_t marker, const uint8_t* payload, size_t bytes) {
            // JFIF: "JFIF", NUL, version (2 bytes), units (1: per inch, 2: per centimetre), densities
            if (marker == kMarkerApp0 && bytes >= 12 && std::memcmp(payload, "JFIF", 5) == 0 &&
                (payload[7] == 1 || payload[7] == 2)) {
                const double scale = payload[7] == 2 ? 2.54 : 1.0;
                info.DpiX = Be(payload + 8, 2) * scale, info.DpiY = Be(payload + 10, 2) * scale;
            }
            if (!IsFrameMarker(marker) || bytes < 6) return false;
            // sample precision, height, width, number of components
            info.Height = Be(payload + 1, 2), info.Width = Be(payload + 3, 2);
            info.BitsPerPixel = 8 * payload[5];
            frame = true;
            return true;
        });
        return frame && info.Width != 0 && info.Height != 0 && info.BitsPerPixel != 0;
    }
    if (size >= 33 && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0 &&
        std::memcmp(data + 12, "IHDR", 4) == 0) {
        info.Width = Be(data + 16, 4), info.Height = Be(data + 20, 4);
        const int depth = data[24], colourType = data[25];
        const int channels = colourType == 0   ? 1
                             : colourType == 2 ? 3
                             : colourType == 3 ? 1
                             : colourType == 4 ? 2
                             : colourType == 6 ? 4
                                               : 0;
        info.BitsPerPixel = depth * channels;
        // pHYs before the image data: pixels per unit in x and y, unit 1 = metre.
        for (size_t at = 8; at + 12 <= size;) {
            const uint32_t length = Be(data + at, 4);
            if (length > size - at - 12) break;
            const uint8_t* type = data + at + 4;
            if (std::memcmp(type, "IDAT", 4) == 0) break;
            if (std::memcmp(type, "pHYs", 4) == 0 && length == 9 && data[at + 16] == 1) {
                info.DpiX = Be(data + at + 8, 4) * 0.0254, info.DpiY = Be(data + at + 12, 4) * 0.0254;
                break;
            }
            at += size_t{length} + 12;
        }
        return info.Width != 0 && info.Height != 0 && info.BitsPerPixel != 0;
    }
    if (size >= 10 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0)) {
        info.Width = Le(data + 6, 2), info.Height = Le(data + 8, 2);
        info.BitsPerPixel = 8;
        return info.Width != 0 && info.Height != 0;
    }
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        // The first chunk, whose data starts at 20: a plain lossy picture has no alpha and its
        // size after the key frame's start code; a lossless one has a signature byte, then
        // width - 1 and height - 1 in 14 bits each and whether alpha is used; an extended file
        // its flags, then canvas width - 1 and height - 1 in 24 bits each.
        if (size < 30) return false;
        const uint8_t* chunk = data + 12;
        static const uint8_t kStartCode[3] = {0x9D, 0x01, 0x2A};
        if (std::memcmp(chunk, "VP8 ", 4) == 0 && std::memcmp(data + 23, kStartCode, 3) == 0) {
            info.Width = Le(data + 26, 2) & 0x3FFF, info.Height = Le(data + 28, 2) & 0x3FFF;
            info.BitsPerPixel = 24;
        } else if (std::memcmp(chunk, "VP8L", 4) == 0 && data[20] == 0x2F) {
            const uint32_t bits = Le(data + 21, 4);
            info.Width = (bits & 0x3FFF) + 1, info.Height = (bits >> 14 & 0x3FFF) + 1;
            info.BitsPerPixel = (bits >> 28 & 1) ? 32 : 24;
        } else if (std::memcmp(chunk, "VP8X", 4) == 0) {
            info.Width = Le(data + 24, 3) + 1, info.Height = Le(data + 27, 3) + 1;
            info.BitsPerPixel = (data[20] & 0x10) ? 32 : 24;
        }
        return info.Width != 0 && info.Height != 0 && info.BitsPerPixel != 0;
    }
    TTiffReader tiff(data, size);
    uint32_t first;
    if (!tiff.Header(first)) return false;
    uint32_t bits = 1, samples = 1, unit = 2;  // the defaults of a TIFF directory; 2: per inch
    double x = 0, y = 0;
    tiff.Directory(first, [&](uint16_t tag, uint16_t type, uint32_t count, size_t entry) {
        uint32_t value;
        if (tag == kTagImageWidth && tiff.Number(type, count, entry, value)) info.Width = value;
        if (tag == kTagImageLength && tiff.Number(type, count, entry, value)) info.Height = value;
        if (tag == kTagBitsPerSample && tiff.FirstShort(type, count, entry, value)) bits = value;
        if (tag == kTagSamplesPerPixel && tiff.Number(type, count, entry, value)) samples = value;
        if (tag == kTagResolutionUnit && tiff.Number(type, count, entry, value)) unit = value;
        if (tag == kTagXResolution) tiff.Rational(type, count, entry, x);
        if (tag == kTagYResolution) tiff.Rational(type, count, entry, y);
    });
    if (bits > 64 || samples > 16) return false;
    info.BitsPerPixel = static_cast<int>(bits * samples);
    // Unit 3 is per centimetre; 1 gives no absolute density.
    const double scale = unit == 2 ? 1.0 : unit == 3 ? 2.54 : 0.0;
    info.DpiX = x * scale, info.DpiY = y * scale;
    return info.Width != 0 && info.Height != 0 && info.BitsPerPixel != 0;
}

namespace {

// PNG: the eXIf chunk, whose data is the Exif block without its "Exif" name.
TPhotoTags ReadPngTags(const uint8_t* data, size_t size) {
    size_t at = sizeof kPngSignature;
    for (int chunks = 0; at + 12 <= size && chunks < 100000; ++chunks) {
        const uint32_t length = Be(data + at, 4);
        const uint8_t* type = data + at + 4;
        if (length > size - at - 12) return {};
        if (std::memcmp(type, "eXIf", 4) == 0) return ReadExifTags(data + at + 8, length);
        if (std::memcmp(type, "IEND", 4) == 0) return {};
        at += size_t{length} + 12;
    }
    return {};
}

// WebP: the RIFF chunk "EXIF" of an extended file, with or without the "Exif" name before the block.
TPhotoTags ReadWebpTags(const uint8_t* data, size_t size) {
    constexpr size_t kRiffHeaderBytes = 12;  // "RIFF", size, "WEBP"
    size_t at = kRiffHeaderBytes;
    for (int chunks = 0; at + 8 <= size && chunks < 100000; ++chunks) {
        const uint32_t length = Le(data + at + 4, 4);
        if (length > size - at - 8) return {};
        if (std::memcmp(data + at, "EXIF", 4) == 0) return ReadExifTags(data + at + 8, length);
        at += 8 + size_t{length} + (length & 1);  // chunks are padded to an even size
    }
    return {};
}

}  // namespace

TPhotoTags ReadExifTags(const uint8_t* data, size_t size) {
    if (size >= sizeof kExifId && std::memcmp(data, kExifId, sizeof kExifId) == 0)
        return ReadTiffTags(data + sizeof kExifId, size - sizeof kExifId);
    return ReadTiffTags(data, size);
}

TPhotoTags ReadPhotoTags(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == kMarkerSoi) return ReadJpegTags(data, size);
    if (size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0)
        return ReadPngTags(data, size);
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0)
        return ReadWebpTags(data, size);
    return ReadTiffTags(data, size);
}

}  // namespace velmira::wic
