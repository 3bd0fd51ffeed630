#include <windows.h>

#include <commctrl.h>

#include <cstring>

#include "Controls.h"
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
    // The bitmap's file image less its 14-byte file header is a packed DIB.
    TMemoryStream image;
    bitmap.SaveToStream(image);
    constexpr size_t kFileHeader = 14;
    const size_t size = static_cast<size_t>(image.Size());
    if (size <= kFileHeader) throw Exception("There is no picture to copy");
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size - kFileHeader);
    if (!memory) throw EOutOfMemory("Not enough memory to copy the picture to the clipboard");
    void* target = GlobalLock(memory);
    if (!target) {
        GlobalFree(memory);
        throw EOutOfMemory("Not enough memory to copy the picture to the clipboard");
    }
    std::memcpy(target, image.Memory() + kFileHeader, size - kFileHeader);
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
