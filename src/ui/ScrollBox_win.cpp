/*
 * Shows a bitmap in a child window, either at its own size with scroll bars or scaled down to fit
 * the view. A new picture or a changed fit setting ends in ContentChanged, which drops the scaled
 * copy, settles the bars and asks for a repaint. FitSize decides from the current client area
 * whether a scaled copy is needed, and the bars, the scroll limits, the copy and Paint all work
 * from its answer. While the window is being sized the old copy is stretched, until the timer or
 * SizingEnded has a new one made. Create must come first: it makes the window and connects the
 * image's change event to the box.
 */
#include <algorithm>
#include <optional>
#include <vector>

#include "Controls.h"

namespace velmira {

namespace {
constexpr wchar_t kScrollBoxClass[] = L"VelmiraScrollBox";
constexpr int kLineStep = 32;  // pixels per arrow click and per wheel notch line
constexpr UINT_PTR kFitTimer = 1;  // the pause in sizing after which the fitted copy is made

// BeginPaint and EndPaint as a pair, also when drawing fails.
class TPaintDC {
public:
    explicit TPaintDC(HWND window) : FWindow(window), FDC(BeginPaint(window, &FPaint)) {}
    ~TPaintDC() { EndPaint(FWindow, &FPaint); }
    // A copy would call EndPaint a second time for the same BeginPaint.
    TPaintDC(const TPaintDC&) = delete;
    TPaintDC& operator=(const TPaintDC&) = delete;
    HDC Get() const { return FDC; }
    const RECT& Area() const { return FPaint.rcPaint; }

private:
    HWND FWindow;
    // Must stay declared before FDC. Members are initialised in this order, so the braces clear
    // the structure first and BeginPaint then fills it; the other way round the paint area would
    // be wiped.
    PAINTSTRUCT FPaint{};
    HDC FDC;
};
}  // namespace

// ---- TImage ----

void TImage::Assign(const TBitmap& bitmap) {
    FPicture.SetGraphic(&bitmap);
    // AutoSize: the control takes the picture's size when it has one.
    if (AutoSize && bitmap.Width() > 0 && bitmap.Height() > 0) {
        // The size is set before OnChange runs, because the scroll box works out its content size
        // from Left + Width and Top + Height. An empty bitmap leaves the earlier size in place.
        Width = bitmap.Width();
        Height = bitmap.Height();
    }
    if (OnChange) OnChange();
}

// Null when there is no graphic or when it is of another kind than TBitmap, so callers test the
// result before use.
const TBitmap* TImage::Bitmap() const {
    return dynamic_cast<const TBitmap*>(const_cast<TPicture&>(FPicture).Graphic());
}

// ---- TScrollBox ----

void TScrollBox::Create(HWND parent) {
    RegisterClassOnce(kScrollBoxClass, GetSysColorBrush(COLOR_BTNFACE));
    CreateHandle(kScrollBoxClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_HSCROLL | WS_VSCROLL,
                 0, parent, 0, 0, 0, 0);
    // The handler keeps a pointer to this box, so the box must stay at the same address for as
    // long as the image can report changes.
    FImage.OnChange = [this] { ContentChanged(); };
}

void TScrollBox::Place(int x, int y, int width, int height) {
    SetWindowPos(FHandle, nullptr, x, y, std::max(width, 0), std::max(height, 0), SWP_NOZORDER | SWP_NOACTIVATE);
    // SetWindowPos leads to WM_SIZE only when the size changes; this call settles the bars in the
    // other case too.
    UpdateScrollBars(false);
}

void TScrollBox::SetFit(bool fit) {
    if (fit == FFit) return;
    FFit = fit;
    // A position in the full picture means nothing in the fitted one, so the view starts again at
    // the top left. Setting the same value again returns above and keeps the position.
    FScrollX = FScrollY = 0;
    ContentChanged();
}

// Ends the wait for the pause: the pending timer is dropped and the copy is made now. If the copy
// already has the right size, UpdateFitted keeps it and only the repaint remains.
void TScrollBox::SizingEnded() {
    if (!FHandle) return;
    KillTimer(FHandle, kFitTimer);
    if (!FFit) return;
    UpdateScrollBars(true);
    InvalidateRect(FHandle, nullptr, TRUE);
}

const TBitmap* TScrollBox::Shown() const { return FFitted ? &*FFitted : FImage.Bitmap(); }

int TScrollBox::ContentWidth() const {
    const std::optional<SIZE> fit = FitSize();
    // The image's Left counts as content, so a picture placed at 10 and 500 wide needs 510 pixels.
    // A fitted picture is drawn from 0 and needs only its own width.
    return fit ? fit->cx : FImage.Left + FImage.Width;
}
int TScrollBox::ContentHeight() const {
    const std::optional<SIZE> fit = FitSize();
    return fit ? fit->cy : FImage.Top + FImage.Height;
}

// Gives the size to scale down to, or nothing when the picture is to be shown as it is: fit is
// off, there is no picture, the view has no area, or the picture fits already. It never enlarges.
// For a 1600 x 1200 picture in an 800 x 300 view the scales are 0.5 and 0.25; the smaller one wins
// and gives 400 x 300.
std::optional<SIZE> TScrollBox::FitSize() const {
    const TBitmap* bitmap = FImage.Bitmap();
    RECT client{};
    if (FHandle) GetClientRect(FHandle, &client);
    if (!FFit || !bitmap || bitmap->Empty() || client.right <= 0 || client.bottom <= 0 ||
        (bitmap->Width() <= client.right && bitmap->Height() <= client.bottom))
        return std::nullopt;
    // The largest size of the picture's proportions inside the view, at least a pixel each way.
    const double scale = std::min(static_cast<double>(client.right) / bitmap->Width(),
                                  static_cast<double>(client.bottom) / bitmap->Height());
    return SIZE{std::clamp(static_cast<int>(bitmap->Width() * scale), 1, bitmap->Width()),
                std::clamp(static_cast<int>(bitmap->Height() * scale), 1, bitmap->Height())};
}

void TScrollBox::UpdateFitted() {
    const std::optional<SIZE> fit = FitSize();
    if (!fit) {
        FFitted.reset();
        return;
    }
    // Only the sizes are compared, not the pixels. Whoever changes the picture must therefore
    // reset FFitted first, as ContentChanged does, or a new picture of the same fitted size would
    // keep showing the old one.
    if (FFitted && FFitted->Width() == fit->cx && FFitted->Height() == fit->cy) return;
    FFitted = ScaleDownAveraged(*FImage.Bitmap(), fit->cx, fit->cy);
    ++FFitScalings;
}

// Averages a box of source pixels into each result pixel, so every source pixel counts once. The
// size is limited to the source's, since this only scales down. The bitmap must not be empty;
// FitSize rules that out for the scroll box.
TBitmap ScaleDownAveraged(const TBitmap& bitmap, int width, int height) {
    const int sourceWidth = bitmap.Width(), sourceHeight = bitmap.Height();
    width = std::clamp(width, 1, std::max(sourceWidth, 1));
    height = std::clamp(height, 1, std::max(sourceHeight, 1));
    TBitmap scaled;
    scaled.SetSize(width, height);
    // Column x of the result covers source columns [x0[x], x0[x + 1]), likewise for rows.
    std::vector<int> columnStart(static_cast<size_t>(width) + 1);
    // The extra last entry is the source width and closes the last box. Ten columns scaled to four
    // start at 0, 2, 5, 7 and end at 10, so the boxes are 2, 3, 2 and 3 wide. The product is taken
    // in 64 bits, as it can exceed an int for large pictures.
    for (int x = 0; x <= width; ++x)
        columnStart[static_cast<size_t>(x)] = static_cast<int>(int64_t{x} * sourceWidth / width);
    // Totals of one result row, three channels to a pixel, cleared for each row. They are 64-bit
    // because a box of about 17 million bright pixels already passes 32 bits.
    std::vector<uint64_t> sums(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        const int y0 = static_cast<int>(int64_t{y} * sourceHeight / height);
        const int y1 = std::max(y0 + 1, static_cast<int>(int64_t{y + 1} * sourceHeight / height));
        std::fill(sums.begin(), sums.end(), 0);
        for (int sy = y0; sy < y1; ++sy) {
            const uint8_t* row = bitmap.ScanLine(sy);
            for (int x = 0; x < width; ++x) {
                const int x0 = columnStart[static_cast<size_t>(x)];
                const int x1 = std::max(x0 + 1, columnStart[static_cast<size_t>(x) + 1]);
                uint64_t* sum = &sums[static_cast<size_t>(x) * 3];
                for (int sx = x0; sx < x1; ++sx) {
                    sum[0] += row[sx * 3];
                    sum[1] += row[sx * 3 + 1];
                    sum[2] += row[sx * 3 + 2];
                }
            }
        }
        uint8_t* out = scaled.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            const int x0 = columnStart[static_cast<size_t>(x)];
            const int x1 = std::max(x0 + 1, columnStart[static_cast<size_t>(x) + 1]);
            // Boxes differ in size, so each has its own divisor. Adding half of it rounds to
            // nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3, where plain division
            // would give 2.
            const uint64_t count = static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(y1 - y0);
            for (int c = 0; c < 3; ++c)
                out[x * 3 + c] = static_cast<uint8_t>((sums[static_cast<size_t>(x) * 3 + c] + count / 2) / count);
        }
    }
    return scaled;
}

void TScrollBox::ContentChanged() {
    FFitted.reset();
    UpdateScrollBars(true);
    InvalidateRect(FHandle, nullptr, TRUE);
}

void TScrollBox::UpdateScrollBars(bool scaleNow) {
    // Showing or hiding a bar sends WM_SIZE, which comes back here: the loop below settles the
    // pair itself.
    if (!FHandle || FSettlingBars) return;
    // Set for the whole loop, so that the WM_SIZE sent from inside ShowScrollBar returns at the
    // check above.
    FSettlingBars = true;
    // Showing one bar narrows the view for the other, so settle the pair twice.
    for (int pass = 0; pass < 2; ++pass) {
        // Measured again in each pass, because the first may have changed the view. With content
        // of 310 x 195 in a 300 x 200 view, pass one shows only the horizontal bar; if that takes
        // 17 pixels, 183 are left for 195, and pass two shows the vertical bar as well.
        RECT client;
        GetClientRect(FHandle, &client);
        const int contentWidth = ContentWidth(), contentHeight = ContentHeight();
        FScrollX = std::clamp(FScrollX, 0, std::max<int>(0, contentWidth - client.right));
        FScrollY = std::clamp(FScrollY, 0, std::max<int>(0, contentHeight - client.bottom));
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL, 0, 0, 0, 0, 0};
        // Windows lets the thumb go as far as nMax - nPage + 1. Content of 1000 in a view of 300
        // gives 999 - 300 + 1 = 700, the same limit as the clamp of FScrollX above.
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
    FSettlingBars = false;
    // The copy is made for the size the bars settled at, once: at once when asked or when there
    // is no copy to stretch meanwhile, else when the size has stayed for a moment.
    const std::optional<SIZE> fit = FitSize();
    if (!fit) {
        // Without a copy, Shown returns the full picture again.
        FFitted.reset();
    } else if (scaleNow || !FFitted) {
        KillTimer(FHandle, kFitTimer);
        UpdateFitted();
    } else if (FFitted->Width() != fit->cx || FFitted->Height() != fit->cy) {
        SetTimer(FHandle, kFitTimer, kFitPauseMs, nullptr);  // a timer already set starts again
    }
}

void TScrollBox::ScrollTo(int x, int y) {
    RECT client;
    GetClientRect(FHandle, &client);
    // Limits the target here, so callers may pass positions outside the content, such as the nMax
    // that SB_BOTTOM asks for.
    x = std::clamp(x, 0, std::max<int>(0, ContentWidth() - client.right));
    y = std::clamp(y, 0, std::max<int>(0, ContentHeight() - client.bottom));
    if (x == FScrollX && y == FScrollY) return;
    // Only the newly exposed strip is painted again; the rest is moved on screen.
    ScrollWindowEx(FHandle, FScrollX - x, FScrollY - y, nullptr, nullptr, nullptr, nullptr, SW_INVALIDATE | SW_ERASE);
    // Stored after the move, which needs the old position for its distance. Going from 0 to 32
    // moves the pixels by -32.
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
        // The horizontal bar's left and right requests have the same values as up and down, so one
        // switch serves both bars.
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
    const TBitmap* bitmap = Shown();
    const std::optional<SIZE> fit = FitSize();
    if (bitmap && !bitmap->Empty() && fit && FFitted && (FFitted->Width() != fit->cx || FFitted->Height() != fit->cy)) {
        // The view's size changed since the copy was made: it is drawn stretched to the new
        // size until the copy for that size is made.
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = bitmap->Width();
        info.bmiHeader.biHeight = -bitmap->Height();
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        SetStretchBltMode(dc, HALFTONE);
        // Windows asks for the brush origin to be set again after choosing HALFTONE, or the brush
        // pattern may be misaligned.
        SetBrushOrgEx(dc, 0, 0, nullptr);
        StretchDIBits(dc, -FScrollX, -FScrollY, fit->cx, fit->cy, 0, 0, bitmap->Width(), bitmap->Height(),
                      bitmap->ScanLine(0), &info, DIB_RGB_COLORS, SRCCOPY);
    } else if (bitmap && !bitmap->Empty()) {
        // The part of the picture inside the area to paint, in picture coordinates.
        const int left = FFitted ? 0 : FImage.Left, top = FFitted ? 0 : FImage.Top;
        const int originX = left - FScrollX, originY = top - FScrollY;
        // With the area starting at 100 and the origin scrolled to -50, the first picture column
        // needed is 100 - (-50) = 150.
        const int x0 = std::max<int>(area.left - originX, 0);
        const int y0 = std::max<int>(area.top - originY, 0);
        const int x1 = std::min<int>(area.right - originX, bitmap->Width());
        const int y1 = std::min<int>(area.bottom - originY, bitmap->Height());
        if (x0 < x1 && y0 < y1) {
            // The bitmap's rows are a top-down 24-bit DIB already; hand over only the rows shown.
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            info.bmiHeader.biWidth = bitmap->Width();
            // The header describes just the rows handed over, and the pointer starts at row y0;
            // that is why the source row and the first scan line are both 0 below. The negative
            // height marks the rows as top-down.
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
            UpdateScrollBars(false);
            // A new view size changes the scale of the whole picture, so the newly exposed edge
            // alone is not enough to repaint.
            if (FFit) InvalidateRect(FHandle, nullptr, TRUE);
            return 0;
        case WM_TIMER:
            if (wParam != kFitTimer) break;
            // Windows timers repeat until they are stopped, and this one is wanted once per pause.
            KillTimer(FHandle, kFitTimer);
            UpdateScrollBars(true);
            InvalidateRect(FHandle, nullptr, TRUE);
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
            // Fine wheels send less than a full notch at a time, so the rest is carried over. Two
            // turns of 60 give 0 notches with 60 left, then 120 / 120 = 1 notch with none left. At
            // 3 lines a notch that scrolls 3 * 32 = 96 pixels.
            FWheelRemainder += GET_WHEEL_DELTA_WPARAM(wParam);
            const int notches = FWheelRemainder / WHEEL_DELTA;
            FWheelRemainder %= WHEEL_DELTA;
            const int step = notches * static_cast<int>(lines) * kLineStep;
            const bool horizontal = message == WM_MOUSEHWHEEL || (GET_KEYSTATE_WPARAM(wParam) & MK_SHIFT);
            // A positive tilt means right and adds to the position; a positive turn of the wheel
            // means up, or left with Shift held, and subtracts.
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
