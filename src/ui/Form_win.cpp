/*
 * Gives a top-level window its life cycle and routes its messages. Menu items, buttons and
 * shortcuts share one command table: RegisterCommand hands out a number, WM_COMMAND brings it back
 * and RunCommand runs the function under Guard. Size and DPI changes go to the derived form
 * through Realign and DpiChanged. Closing hides the window, and for the main form also ends the
 * application; the window itself is destroyed by the destructor.
 */
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include "Controls.h"
#include "base/WinText.h"

namespace velmira {

namespace {
constexpr wchar_t kFormClass[] = L"VelmiraForm";
constexpr UINT kFirstCommand = 100;
using TDropHandle = TUniqueHandle<THandleTraits<HDROP, &DragFinish>>;
}  // namespace

TForm::~TForm() {
    // Set before the window goes, because destroying it sends more messages and Realign and
    // DpiChanged have no implementation left to call at this point.
    FDestroying = true;
    DestroyHandle();
}

void TForm::CreateForm(int left, int top, int width, int height) {
    RegisterClassOnce(kFormClass, GetSysColorBrush(COLOR_BTNFACE), CS_HREDRAW | CS_VREDRAW);
    // Created at the design size, then scaled once the window knows its monitor's DPI.
    CreateHandle(kFormClass, WideFromUtf8(Caption), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, nullptr,
                 left, top, width, height);
    const UINT dpi = Dpi();
    // Only the size is scaled: at 144 dpi a width of 800 becomes 1200, while left and top stay as
    // given.
    if (dpi != 96)
        SetWindowPos(FHandle, nullptr, left, top, ScaleForDpi(width, dpi), ScaleForDpi(height, dpi),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        // A negative height asks for the character height without internal leading: -12 at 96 dpi,
        // -18 at 144.
        metrics.lfMessageFont.lfHeight = -ScaleForDpi(12, dpi);
        FFont.Reset(CreateFontIndirectW(&metrics.lfMessageFont));
    }
    DragAcceptFiles(FHandle, TRUE);
}

void TForm::Show() {
    ShowWindow(FHandle, SW_SHOW);
    UpdateWindow(FHandle);
}

void TForm::Close() {
    TCloseAction action = TCloseAction::caHide;
    // If OnClose throws, the exception is shown and closing goes on with the action as it stands,
    // which is caHide unless the handler had changed it.
    if (OnClose) Application.Guard([&] { OnClose(this, action); });
    if (action == TCloseAction::caNone) return;
    ShowWindow(FHandle, SW_HIDE);
    if (Application.MainForm() == this) Application.Terminate();
}

UINT TForm::RegisterCommand(std::function<void()> run) {
    // Numbers follow the table's size, so the first is 100 and the third 102. They stay unique
    // because entries are not removed; erasing one would let a later command overwrite another.
    const UINT command = kFirstCommand + static_cast<UINT>(FCommands.size());
    FCommands[command] = std::move(run);
    return command;
}

void TForm::RunCommand(UINT command) {
    auto it = FCommands.find(command);
    if (it != FCommands.end()) Application.Guard(it->second);
}

void TForm::AddShortcut(BYTE modifiers, WORD key, std::function<void()> run) {
    FShortcuts.push_back({static_cast<BYTE>(modifiers | FVIRTKEY), key, static_cast<WORD>(RegisterCommand(std::move(run)))});
    // An accelerator table cannot be extended once made, so it is built again from the full list
    // for each added shortcut.
    FAccelerators.Reset(CreateAcceleratorTableW(FShortcuts.data(), static_cast<int>(FShortcuts.size())));
}

bool TForm::TranslateShortcut(MSG& message) {
    return FAccelerators && FHandle && TranslateAcceleratorW(FHandle, FAccelerators.Get(), &message);
}

bool TForm::Notify(const NMHDR&, LRESULT&) { return false; }

LRESULT TForm::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (FDestroying && message != WM_DESTROY) return DefaultProc(message, wParam, lParam);
    switch (message) {
        case WM_CLOSE:
            Close();
            return 0;
        case WM_SIZE:
            Realign(LOWORD(lParam), HIWORD(lParam));
            return 0;
        case WM_COMMAND:
            // The low word is the command number for menus, accelerators and controls alike; a
            // number not in the table is ignored.
            RunCommand(LOWORD(wParam));
            return 0;
        case WM_NOTIFY: {
            LRESULT result = 0;
            if (Notify(*reinterpret_cast<const NMHDR*>(lParam), result)) return result;
            break;
        }
        case WM_DPICHANGED: {
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            // Comes before the resize, whose WM_SIZE calls Realign: the layout then works with
            // what the form has updated for the new DPI.
            DpiChanged(HIWORD(wParam));
            SetWindowPos(FHandle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DROPFILES: {
            std::wstring name;
            {
                // The inner block releases the drop handle before OnDropFile runs, so a slow
                // handler or one that opens a dialog does not hold it.
                const TDropHandle drop(reinterpret_cast<HDROP>(wParam));
                if (DragQueryFileW(drop.Get(), 0xFFFFFFFF, nullptr, 0) > 0) {
                    // The reported length leaves out the terminating null, which the copy writes:
                    // "a.png" needs 6 characters and is cut back to 5 afterwards. Further dropped
                    // files are ignored.
                    name.resize(DragQueryFileW(drop.Get(), 0, nullptr, 0) + 1);
                    DragQueryFileW(drop.Get(), 0, name.data(), static_cast<UINT>(name.size()));
                    name.resize(name.size() - 1);
                }
            }
            if (!name.empty() && OnDropFile) {
                const std::string fileName = Utf8FromWide(name);
                Application.Guard([&] { OnDropFile(fileName); });
            }
            return 0;
        }
        case WM_DESTROY:
            FAccelerators.Reset();
            FFont.Reset();  // the children that drew with it are gone by now
            break;
    }
    return DefaultProc(message, wParam, lParam);
}

}  // namespace velmira
