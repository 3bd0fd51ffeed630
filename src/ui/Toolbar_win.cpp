/*
 * Builds a toolbar of text buttons on the Windows toolbar control and places it in a dock window.
 * Buttons are added and set up first; Create then makes the control, registers a command with the
 * form for each button and copies the button's state into the control. The control reports to its
 * parent, so the dock's WndProc passes drop-down notices to the toolbar's Notify and button
 * commands to the form, which lead back to the button's Click. Design sizes are kept in the
 * buttons and scaled to the screen's DPI in Rescale.
 */
#include <windows.h>

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "Controls.h"
#include "base/WinText.h"

namespace velmira {

namespace {
constexpr wchar_t kDockClass[] = L"VelmiraDock";
}

// ---- TToolbarButton97 ----

void TToolbarButton97::SetEnabled(bool enabled) {
    // Kept here as well as in the control: before Create there is no control to tell, and Create
    // reads this value for the button's first state.
    FEnabled = enabled;
    if (FToolbar) SendMessageW(FToolbar, TB_ENABLEBUTTON, FCommand, MAKELPARAM(enabled ? TRUE : FALSE, 0));
}

void TToolbarButton97::Click() {
    // Tested here too, since a call from code does not pass through the control, which blocks only
    // the user's clicks on a disabled button.
    if (FEnabled && OnClick) Application.Guard([this] { OnClick(this); });
}

// ---- TToolbar97 ----

TToolbarButton97& TToolbar97::AddButton(std::string caption, int left, int top, int width, int height) {
    // Each button is allocated on its own, so its address holds when the vector grows. The
    // returned reference and the pointer captured in Create depend on that.
    FButtons.push_back(std::make_unique<TToolbarButton97>());
    TToolbarButton97& button = *FButtons.back();
    button.Caption = std::move(caption);
    button.Left = left, button.Top = top, button.Width = width, button.Height = height;
    return button;
}

void TToolbar97::Create(HWND dock, TForm& form) {
    FHandle = CreateWindowExW(0, TOOLBARCLASSNAMEW, WideFromUtf8(Caption).c_str(),
                              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | TBSTYLE_FLAT | TBSTYLE_LIST |
                                  CCS_NORESIZE | CCS_NODIVIDER | CCS_NOPARENTALIGN,
                              0, 0, 0, 0, dock, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!FHandle) throw Exception("Cannot create the toolbar");
    // The control needs the structure's size before the first button is added.
    SendMessageW(FHandle, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    SendMessageW(FHandle, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_DRAWDDARROWS);
    SendMessageW(FHandle, TB_SETBITMAPSIZE, 0, MAKELPARAM(0, 0));  // text only
    if (form.Font()) SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(form.Font()), FALSE);
    for (auto& owned : FButtons) {
        TToolbarButton97* button = owned.get();
        button->FToolbar = FHandle;
        // The command's handler keeps a plain pointer to the button, so the button must live as
        // long as the form can run the command.
        button->FCommand = static_cast<int>(form.RegisterCommand([button] {
            if (!button->DropdownMenu) button->Click();  // a drop-down button opens its menu instead
        }));
        // The TBBUTTON holds only a pointer to these characters, so the string must live until the
        // message that adds the button has returned.
        std::wstring text = WideFromUtf8(button->Caption);
        TBBUTTON tb{};
        tb.iBitmap = I_IMAGENONE;
        tb.idCommand = button->FCommand;
        tb.fsState = static_cast<BYTE>(button->FEnabled ? TBSTATE_ENABLED : 0);
        // BTNS_NOPREFIX shows an ampersand in a caption as it is. BTNS_WHOLEDROPDOWN makes a click
        // anywhere on the button send TBN_DROPDOWN, which Notify answers.
        tb.fsStyle = static_cast<BYTE>(BTNS_BUTTON | BTNS_SHOWTEXT | BTNS_NOPREFIX |
                                       (button->DropdownMenu ? BTNS_WHOLEDROPDOWN : 0));
        tb.iString = reinterpret_cast<INT_PTR>(text.c_str());
        SendMessageW(FHandle, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&tb));
    }
    // Comes after the loop, because Rescale does nothing while there are no buttons.
    Rescale(DpiOf(dock));
}

void TToolbar97::Rescale(UINT dpi) {
    if (!FHandle || FButtons.empty()) return;
    // Every button has its design size; the toolbar is as wide as its buttons side by side.
    const TToolbarButton97& first = *FButtons.front();
    // The first button's size is applied to all of them. Equal lower and upper limits for the
    // width keep the captions from changing it.
    const int width = ScaleForDpi(first.Width, dpi), height = ScaleForDpi(first.Height, dpi);
    SendMessageW(FHandle, TB_SETBUTTONWIDTH, 0, MAKELPARAM(width, width));
    SendMessageW(FHandle, TB_SETBUTTONSIZE, 0, MAKELPARAM(width, height));
    SendMessageW(FHandle, TB_AUTOSIZE, 0, 0);
    int right = 0;
    for (const auto& button : FButtons) right = std::max(right, button->Left + button->Width);
    // The design width is the rightmost button edge. Three buttons 80 wide at 0, 80 and 160 reach
    // 240; at 144 DPI that is 360, plus 4 makes 364.
    SetWindowPos(FHandle, nullptr, 0, ScaleForDpi(2, dpi), ScaleForDpi(right, dpi) + 4, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Returns false, with the result untouched, for anything but this toolbar's drop-down notice, so
// the dock can hand it to the default handling.
bool TToolbar97::Notify(const NMHDR& header, LRESULT& result) {
    if (header.hwndFrom != FHandle || header.code != TBN_DROPDOWN) return false;
    const auto& drop = reinterpret_cast<const NMTOOLBARW&>(header);
    for (auto& button : FButtons) {
        if (button->FCommand != drop.iItem || !button->DropdownMenu) continue;
        RECT rect;
        SendMessageW(FHandle, TB_GETRECT, drop.iItem, reinterpret_cast<LPARAM>(&rect));
        // The button's rectangle is relative to the toolbar; the menu is placed in screen
        // coordinates, at the button's lower left corner.
        MapWindowPoints(FHandle, nullptr, reinterpret_cast<POINT*>(&rect), 2);
        // Keep the button shown pressed while its menu is open.
        SendMessageW(FHandle, TB_PRESSBUTTON, drop.iItem, TRUE);
        // The toolbar's parent is the dock, and the dock's parent is the window given to the menu.
        button->DropdownMenu->Popup(GetParent(GetParent(FHandle)), rect.left, rect.bottom);
        SendMessageW(FHandle, TB_PRESSBUTTON, drop.iItem, FALSE);
    }
    result = TBDDRET_DEFAULT;
    return true;
}

// ---- TDock97 ----

void TDock97::Create(HWND parent, TForm& form) {
    FForm = &form;
    RegisterClassOnce(kDockClass, GetSysColorBrush(COLOR_BTNFACE));
    // The dock's window has to exist before the toolbar, which is created as its child.
    CreateHandle(kDockClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, parent, 0, 0, 0, 0);
    FToolbar.Create(FHandle, form);
}

LRESULT TDock97::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CONTEXTMENU:
            if (PopupMenu) {
                // The signed macros matter: on a monitor left of or above the main one the
                // coordinates are negative.
                int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
                if (x == -1 && y == -1) {  // from the keyboard: under the dock's top-left corner
                    POINT p{0, HeightForDpi(DpiOf(FHandle))};
                    ClientToScreen(FHandle, &p);
                    x = p.x, y = p.y;
                }
                PopupMenu->Popup(GetParent(FHandle), x, y);
            }
            return 0;
        case WM_NOTIFY: {
            LRESULT result = 0;
            if (FToolbar.Notify(*reinterpret_cast<const NMHDR*>(lParam), result)) return result;
            break;
        }
        case WM_COMMAND:
            // Toolbar buttons report to the dock; the form runs their commands.
            if (FForm && lParam == reinterpret_cast<LPARAM>(FToolbar.Handle())) {
                FForm->RunCommand(LOWORD(wParam));
                return 0;
            }
            break;
    }
    return DefaultProc(message, wParam, lParam);
}

}  // namespace velmira
