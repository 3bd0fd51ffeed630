#include <windows.h>

#include "MainForm.h"

// The window takes no arguments.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace velmira;
    try {
        Application.Initialize();
        Application.SetTitle("velmira");
        Application.CreateForm(AsciiMainForm);
        Application.Run();
    } catch (const Exception& e) {
        Application.ShowException(e);
    }
    Application.DestroyForms();
    return 0;
}
