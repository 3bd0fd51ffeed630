#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "MainForm.h"
#include "WindowChoices.h"
#include "base/WinText.h"

namespace {

// The program's arguments, without its own name.
std::vector<std::string> Arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(velmira::Utf8FromWide(words[i]));
    LocalFree(words);
    return arguments;
}

}  // namespace

// The window takes the name of a picture to open: "Open with", a shortcut, or a file dropped on
// the program's icon. Of several names the first is opened.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace velmira;
    const std::optional<std::string> picture = PictureFromArguments(Arguments());
    const int code = Application.RunProgram([&] {
        Application.Initialize();
        Application.SetTitle("velmira");
        Application.CreateForm(AsciiMainForm);
        if (AsciiMainForm->StartsMaximized()) ShowWindow(AsciiMainForm->Handle(), SW_SHOWMAXIMIZED);
        if (picture) AsciiMainForm->OpenFileWhenShown(*picture);
        Application.Run();
    });
    Application.DestroyForms();
    return code;
}
