#include <algorithm>

#include "Controls.h"

namespace velmira {

namespace {
constexpr wchar_t kScrollBoxClass[] = L"VelmiraScrollBox";
constexpr int kLineStep = 32;  // pixels per arrow click and per wheel notch line

// BeginPaint and EndPaint as a pair, also when drawing fails.
class TPaintDC {
public:
    explicit TPaintDC(HWND window) : FWindow(window), FDC(BeginPaint(window, &FPaint)) {}
    ~TPaintDC() { EndPaint(FWindow, &FPaint); }
    TPaintDC(const TPaintDC&) = delete;
    TPaintDC& operator=(const TPaintDC&) = delete;
    HDC Get() const { return FDC; }
    const RECT& Area() const { return FPaint.rcPaint; }

private:
    HWND FWindow;
    PAINTSTRUCT FPaint{};
    HDC FDC;
};
}  // namespace

// ---- TImage ----

void TImage::Assign(const TBitmap& bitmap) {
    FPicture.SetGraphic(&bitmap);
    // AutoSize: the control takes the picture's size when it has one.
    if (AutoSize && bitmap.Width() > 0 && bitmap.Height() > 0) {
        Width = bitmap.Width();
        Height = bitmap.Height();
    }
    if (OnChange) OnChange();
}

const TBitmap* TImage::Bitmap() const {
    return dynamic_cast<const TBitmap*>(const_cast<TPicture&>(FPicture).Graphic());
}

// ---- TScrollBox ----

void TScrollBox::Create(HWND parent) {
    RegisterClassOnce(kScrollBoxClass, GetSysColorBrush(COLOR_BTNFACE));
    CreateHandle(kScrollBoxClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_HSCROLL | WS_VSCROLL,
                 0, parent, 0, 0, 0, 0);
    FImage.OnChange = [this] { ContentChanged(); };
}

void TScrollBox::Place(int x, int y, int width, int height) {
    SetWindowPos(FHandle, nullptr, x, y, std::max(width, 0), std::max(height, 0), SWP_NOZORDER | SWP_NOACTIVATE);
    UpdateScrollBars();
}

void TScrollBox::ContentChanged() {
    UpdateScrollBars();
    InvalidateRect(FHandle, nullptr, TRUE);
}

void TScrollBox::UpdateScrollBars() {
    if (!FHandle) return;
    // Showing one bar narrows the view for the other, so settle the pair twice.
    for (int pass = 0; pass < 2; ++pass) {
        RECT client;
        GetClientRect(FHandle, &client);
        const int contentWidth = FImage.Left + FImage.Width, contentHeight = FImage.Top + FImage.Height;
        FScrollX = std::clamp(FScrollX, 0, std::max<int>(0, contentWidth - client.right));
        FScrollY = std::clamp(FScrollY, 0, std::max<int>(0, contentHeight - client.bottom));
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL, 0, 0, 0, 0, 0};
        si.nMax = contentWidth > client.right ? contentWidth - 1 : 0;
        si.nPage = contentWidth > client.right ? static_cast<UINT>(client.right) : 0;
        si.nPos = FScrollX;
        si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        SetScrollInfo(FHandle, SB_HORZ, &si, TRUE);
        ShowScrollBar(FHandle, SB_HORZ, contentWidth > client.right);
        si.nMax = contentHeight > client.bottom ? contentHeight - 1 : 0;
        si.nPage = contentHeight > client.bottom ? static_cast<UINT>(client.bottom) : 0;
        si.nPos = FScrollY;
        SetScrollInfo(FHandle, SB_VERT, &si, TRUE);
        ShowScrollBar(FHandle, SB_VERT, contentHeight > client.bottom);
    }
}

void TScrollBox::ScrollTo(int x, int y) {
    RECT client;
    GetClientRect(FHandle, &client);
    x = std::clamp(x, 0, std::max<int>(0, FImage.Left + FImage.Width - client.right));
    y = std::clamp(y, 0, std::max<int>(0, FImage.Top + FImage.Height - client.bottom));
    if (x == FScrollX && y == FScrollY) return;
    // Only the newly exposed strip is painted again; the rest is moved on screen.
    ScrollWindowEx(FHandle, FScrollX - x, FScrollY - y, nullptr, nullptr, nullptr, nullptr, SW_INVALIDATE | SW_ERASE);
    FScrollX = x;
    FScrollY = y;
    SetScrollPos(FHandle, SB_HORZ, x, TRUE);
    SetScrollPos(FHandle, SB_VERT, y, TRUE);
}

void TScrollBox::OnScroll(int bar, WORD request) {
    SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    GetScrollInfo(FHandle, bar, &si);
    int pos = bar == SB_HORZ ? FScrollX : FScrollY;
    switch (request) {
        case SB_LINEUP: pos -= kLineStep; break;
        case SB_LINEDOWN: pos += kLineStep; break;
        case SB_PAGEUP: pos -= static_cast<int>(si.nPage); break;
        case SB_PAGEDOWN: pos += static_cast<int>(si.nPage); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: pos = si.nTrackPos; break;  // 32-bit, unlike the message's 16 bits
        case SB_TOP: pos = 0; break;
        case SB_BOTTOM: pos = si.nMax; break;
        default: return;
    }
    if (bar == SB_HORZ) ScrollTo(pos, FScrollY);
    else ScrollTo(FScrollX, pos);
}

void TScrollBox::Paint() {
    const TPaintDC paint(FHandle);
    const HDC dc = paint.Get();
    const RECT& area = paint.Area();
    FillRect(dc, &area, GetSysColorBrush(COLOR_BTNFACE));
    const TBitmap* bitmap = FImage.Bitmap();
    if (bitmap && !bitmap->Empty()) {
        // The part of the picture inside the area to paint, in picture coordinates.
        const int originX = FImage.Left - FScrollX, originY = FImage.Top - FScrollY;
        const int x0 = std::max<int>(area.left - originX, 0);
        const int y0 = std::max<int>(area.top - originY, 0);
        const int x1 = std::min<int>(area.right - originX, bitmap->Width());
        const int y1 = std::min<int>(area.bottom - originY, bitmap->Height());
        if (x0 < x1 && y0 < y1) {
            // The bitmap's rows are a top-down 24-bit DIB already; hand over only the rows shown.
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            info.bmiHeader.biWidth = bitmap->Width();
            info.bmiHeader.biHeight = -(y1 - y0);
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 24;
            info.bmiHeader.biCompression = BI_RGB;
            SetDIBitsToDevice(dc, originX + x0, originY + y0, static_cast<DWORD>(x1 - x0),
                              static_cast<DWORD>(y1 - y0), x0, 0, 0, static_cast<UINT>(y1 - y0),
                              bitmap->ScanLine(y0), &info, DIB_RGB_COLORS);
        }
    }
}

LRESULT TScrollBox::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT:
            Paint();
            return 0;
        case WM_ERASEBKGND:
            return 1;  // Paint fills the background of what it paints
        case WM_SIZE:
            UpdateScrollBars();
            return 0;
        case WM_HSCROLL:
            OnScroll(SB_HORZ, LOWORD(wParam));
            return 0;
        case WM_VSCROLL:
            OnScroll(SB_VERT, LOWORD(wParam));
            return 0;
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL: {
            UINT lines = 3;
            SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
            FWheelRemainder += GET_WHEEL_DELTA_WPARAM(wParam);
            const int notches = FWheelRemainder / WHEEL_DELTA;
            FWheelRemainder %= WHEEL_DELTA;
            const int step = notches * static_cast<int>(lines) * kLineStep;
            const bool horizontal = message == WM_MOUSEHWHEEL || (GET_KEYSTATE_WPARAM(wParam) & MK_SHIFT);
            if (message == WM_MOUSEHWHEEL) ScrollTo(FScrollX + step, FScrollY);
            else if (horizontal) ScrollTo(FScrollX - step, FScrollY);
            else ScrollTo(FScrollX, FScrollY - step);
            return 0;
        }
        case WM_LBUTTONDOWN:
            SetFocus(FHandle);
            return 0;
    }
    return DefaultProc(message, wParam, lParam);
}

}  // namespace velmira
