// What Paste finds on the clipboard: a file copied in a file manager, a PNG as browsers put one
// there, or a device-independent bitmap, in that order of preference.
#include <windows.h>

#include <shellapi.h>

#include <cstring>

#include "Controls.h"
#include "base/WinText.h"

namespace velmira {

namespace {

// The clipboard, open for the span of the object; another program may hold it for a moment.
class TOpenClipboard {
public:
    explicit TOpenClipboard(HWND owner) {
        for (int attempt = 0; attempt < 10 && !(FOpen = OpenClipboard(owner) != 0); ++attempt) Sleep(50);
    }
    ~TOpenClipboard() {
        if (FOpen) CloseClipboard();
    }
    TOpenClipboard(const TOpenClipboard&) = delete;
    TOpenClipboard& operator=(const TOpenClipboard&) = delete;
    bool Open() const { return FOpen; }

private:
    bool FOpen = false;
};

// The bytes of a clipboard block, locked while they are copied; empty when there is none.
std::vector<uint8_t> BlockBytes(HANDLE data) {
    std::vector<uint8_t> bytes;
    if (!data) return bytes;
    const SIZE_T size = GlobalSize(data);
    if (const auto* at = static_cast<const uint8_t*>(GlobalLock(data))) {
        bytes.assign(at, at + size);
        GlobalUnlock(data);
    }
    return bytes;
}

uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A bitmap file of a packed DIB: the file header, whose offset to the pixels counts the info
// header, the masks that follow a 40-byte header of BI_BITFIELDS and the colour table. Empty when
// the block is too short to hold its header.
std::vector<uint8_t> BitmapFileOf(const std::vector<uint8_t>& dib) {
    constexpr size_t kFileHeader = 14;
    if (dib.size() < 40) return {};
    const uint32_t headerBytes = Le32(dib.data());
    if (headerBytes < 40 || headerBytes > dib.size()) return {};
    const uint16_t bitCount = static_cast<uint16_t>(dib[14] | dib[15] << 8);
    const uint32_t compression = Le32(dib.data() + 16), coloursUsed = Le32(dib.data() + 32);
    uint64_t offset = kFileHeader + headerBytes;
    if (headerBytes == 40 && (compression == BI_BITFIELDS || compression == 6 /* BI_ALPHABITFIELDS */))
        offset += compression == BI_BITFIELDS ? 12 : 16;
    const uint64_t colours = coloursUsed != 0 ? coloursUsed : bitCount <= 8 ? uint64_t{1} << bitCount : 0;
    offset += colours * 4;
    if (offset > kFileHeader + dib.size()) return {};
    std::vector<uint8_t> file(kFileHeader + dib.size());
    file[0] = 'B';
    file[1] = 'M';
    PutLe32(file.data() + 2, static_cast<uint32_t>(std::min<uint64_t>(file.size(), UINT32_MAX)));
    PutLe32(file.data() + 10, static_cast<uint32_t>(offset));
    std::memcpy(file.data() + kFileHeader, dib.data(), dib.size());
    return file;
}

}  // namespace

TPastedPicture PictureFromClipboard(HWND owner) {
    TPastedPicture pasted;
    const TOpenClipboard clipboard(owner);
    if (!clipboard.Open()) return pasted;
    if (HANDLE drop = GetClipboardData(CF_HDROP)) {
        const auto files = static_cast<HDROP>(drop);
        if (DragQueryFileW(files, 0xFFFFFFFF, nullptr, 0) > 0) {
            const UINT length = DragQueryFileW(files, 0, nullptr, 0);
            std::wstring name(length + 1, L'\0');
            if (DragQueryFileW(files, 0, name.data(), length + 1) == length) {
                name.resize(length);
                pasted.FileName = Utf8FromWide(name);
                return pasted;
            }
        }
    }
    static const UINT kPng = RegisterClipboardFormatW(L"PNG");
    if (kPng && IsClipboardFormatAvailable(kPng)) {
        pasted.Png = BlockBytes(GetClipboardData(kPng));
        if (!pasted.Png.empty()) return pasted;
    }
    for (const UINT format : {UINT{CF_DIBV5}, UINT{CF_DIB}}) {
        if (!IsClipboardFormatAvailable(format)) continue;
        pasted.BitmapFile = BitmapFileOf(BlockBytes(GetClipboardData(format)));
        if (!pasted.BitmapFile.empty()) return pasted;
    }
    return pasted;
}

}  // namespace velmira
