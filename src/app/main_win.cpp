#include <windows.h>

#include "MainForm.h"

// The window takes no arguments.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace velmira;
    const int code = Application.RunProgram([] {
        Application.Initialize();
        Application.SetTitle("velmira");
        Application.CreateForm(AsciiMainForm);
        Application.Run();
    });
    Application.DestroyForms();
    return code;
}
