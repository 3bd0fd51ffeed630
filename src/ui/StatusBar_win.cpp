#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <cstring>

#include "Controls.h"
#include "base/Bmp.h"
#include "base/WinText.h"

namespace velmira {

void TStatusBar::Create(HWND parent) {
    FHandle = CreateWindowExW(0, STATUSCLASSNAMEW, WideFromUtf8(FText).c_str(), WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                              parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (FHandle) SendMessageW(FHandle, WM_SETFONT, static_cast<WPARAM>(SendMessageW(parent, WM_GETFONT, 0, 0)), FALSE);
}

void TStatusBar::SetText(const std::string& text) {
    FText = text;
    if (FHandle) SetWindowTextW(FHandle, WideFromUtf8(text).c_str());
}

int TStatusBar::Height() const {
    if (!FHandle) return 0;
    RECT r;
    GetWindowRect(FHandle, &r);
    return r.bottom - r.top;
}

void CopyBitmapToClipboard(HWND owner, const TBitmap& bitmap) {
    if (bitmap.Empty()) throw Exception("There is no picture to copy");
    // A packed DIB: the info header, then the rows bottom-up, each padded to four bytes. It is
    // made in the clipboard's block itself, allocated once at its exact size, so that Copy needs
    // the memory of one copy of the picture and no more.
    const int width = bitmap.Width(), height = bitmap.Height();
    const size_t rowBytes = static_cast<size_t>(TBitmap::RowBytesFor(width));
    const size_t pixelBytes = static_cast<size_t>(width) * 3;
    const uint64_t bytes = bmp::kInfoHeaderBytes + uint64_t{rowBytes} * static_cast<uint64_t>(height);
    if (bytes > SIZE_MAX) throw EOutOfMemory("Not enough memory to copy the picture to the clipboard");
    uint8_t header[bmp::kInfoHeaderBytes];
    bmp::PutInfoHeader(width, height, header);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(bytes));
    if (!memory) throw EOutOfMemory("Not enough memory to copy the picture to the clipboard");
    auto* target = static_cast<uint8_t*>(GlobalLock(memory));
    if (!target) {
        GlobalFree(memory);
        throw EOutOfMemory("Not enough memory to copy the picture to the clipboard");
    }
    std::memcpy(target, header, sizeof header);
    uint8_t* row = target + sizeof header;
    for (int y = height - 1; y >= 0; --y, row += rowBytes) {
        std::memcpy(row, bitmap.ScanLine(y), pixelBytes);
        std::memset(row + pixelBytes, 0, rowBytes - pixelBytes);
    }
    GlobalUnlock(memory);
    // Another program may hold the clipboard for a moment.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !(opened = OpenClipboard(owner)); ++attempt) Sleep(50);
    if (!opened) {
        GlobalFree(memory);
        throw Exception("The clipboard is in use by another program: try Copy again");
    }
    EmptyClipboard();
    const bool placed = SetClipboardData(CF_DIB, memory) != nullptr;
    CloseClipboard();
    if (!placed) {
        GlobalFree(memory);
        throw Exception("The picture could not be put on the clipboard");
    }
}

}  // namespace velmira
