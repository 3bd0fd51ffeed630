#include <set>

#include "Controls.h"
#include "base/WinText.h"

namespace velmira {

int ScaleForDpi(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), 96); }

UINT DpiOf(HWND window) {
    // GetDpiForWindow exists from Windows 10 on; older systems report the screen's DPI.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (window && getDpiForWindow) {
        if (UINT dpi = getDpiForWindow(window)) return dpi;
    }
    const TScreenDC screen(GetDC(nullptr));
    const int dpi = GetDeviceCaps(screen.Get(), LOGPIXELSY);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

TWinControl::~TWinControl() { DestroyHandle(); }

void TWinControl::DestroyHandle() {
    if (!FHandle) return;
    // The window's last messages still reach this object; WM_NCDESTROY clears the link and
    // FHandle. Should the window outlive the call, the link goes all the same.
    const HWND handle = FHandle;
    DestroyWindow(handle);
    if (FHandle) {
        SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
        FHandle = nullptr;
    }
}

void TWinControl::RegisterClassOnce(const wchar_t* className, HBRUSH background, UINT style) {
    static std::set<std::wstring> registered;
    if (!registered.insert(className).second) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = style;
    wc.lpfnWndProc = StaticProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = background;
    wc.lpszClassName = className;
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    RegisterClassExW(&wc);
}

void TWinControl::CreateHandle(const wchar_t* className, const std::wstring& text, DWORD style,
                               DWORD exStyle, HWND parent, int x, int y, int width, int height) {
    HWND handle = CreateWindowExW(exStyle, className, text.c_str(), style, x, y, width, height, parent,
                                  nullptr, GetModuleHandleW(nullptr), this);
    if (!handle) throw Exception("Cannot create a window: %s", {LastErrorText()});
    FHandle = handle;
}

LRESULT TWinControl::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefaultProc(message, wParam, lParam);
}

LRESULT CALLBACK TWinControl::StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<TWinControl*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->FHandle = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TWinControl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->FHandle = nullptr;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    // No exception may leave through the system's frames: it would end the program. A paint
    // that failed is marked done, or the next one would fail in the same way at once.
    try {
        return self->WndProc(message, wParam, lParam);
    } catch (const std::exception& e) {
        if (message == WM_PAINT) ValidateRect(hwnd, nullptr);
        Application.ShowException(e);
    } catch (...) {
        if (message == WM_PAINT) ValidateRect(hwnd, nullptr);
        Application.ShowException(Exception("Unknown error"));
    }
    return 0;
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
    if (!FHandle) return;
    const UINT dpi = DpiOf(FHandle);
    SetWindowPos(FHandle, nullptr, ScaleForDpi(left, dpi), ScaleForDpi(top, dpi), ScaleForDpi(width, dpi),
                 ScaleForDpi(height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace velmira
