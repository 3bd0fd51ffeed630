/*
 * Pumps the thread's messages and gives exceptions one way to be shown. Run loops until WM_QUIT or
 * until FTerminated is set, the flag it shares with Terminate and ProcessMessages. Event handlers
 * go through Guard, which catches whatever they throw; RunProgram does the same for the program's
 * body but lets foreign exception types pass on.
 */
#include <windows.h>

#include <commctrl.h>

#include "Controls.h"
#include "ExceptionText.h"
#include "base/WinText.h"

namespace velmira {

TApplication Application;

void TApplication::Initialize() {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
}

void TApplication::Run() {
    if (!FMainForm) return;
    FMainForm->Show();
    MSG message;
    while (!FTerminated && GetMessageW(&message, nullptr, 0, 0) > 0) {
        // A key taken as a shortcut has already run its command; dispatching it too would also
        // hand it to the focused control.
        if (FMainForm->TranslateShortcut(message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void TApplication::ProcessMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // PM_REMOVE has already taken WM_QUIT off the queue, so the flag is what tells Run's
            // outer loop to stop.
            FTerminated = true;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void TApplication::Terminate() {
    FTerminated = true;
    PostQuitMessage(0);
}

void TApplication::ShowException(const std::exception& e) {
    const std::string text = ExceptionDisplayText(ExceptionMessage(e));
    if (FExceptionSeam) {
        FExceptionSeam(text);
        return;
    }
    HWND owner = FMainForm ? FMainForm->Handle() : nullptr;
    MessageBoxW(owner, WideFromUtf8(text).c_str(), WideFromUtf8(FTitle).c_str(), MB_OK | MB_ICONERROR);
}

void TApplication::Guard(const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowException(Exception("Unknown error"));
    }
}

int TApplication::RunProgram(const std::function<void()>& body) {
    try {
        body();
    } catch (const Exception& e) {
        ShowException(e);
    } catch (const std::bad_alloc& e) {
        ShowException(e);
    }
    return 0;
}

void TApplication::DestroyForms() {
    FMainForm = nullptr;
    while (!FForms.empty()) FForms.pop_back();
    FTerminated = false;
}

}  // namespace velmira
