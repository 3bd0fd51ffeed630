#include <windows.h>

#include <atomic>
#include <ostream>

#include "Cli.h"
#include "CliPlugins_win.h"
#include "ConsoleOutput_win.h"
#include "base/WinText.h"
#include "spi/Spi.h"

namespace {

std::atomic<bool> gStop{false};

// Ctrl+C and Ctrl+Break ask a run of many pictures to stop; the tool ends once it has.
BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    gStop.store(true);
    return TRUE;
}

}  // namespace

// Wide arguments, so that any file name reaches the tool intact. Text goes to a console through
// its wide functions and elsewhere as UTF-8; the console's code page stays as the user set it.
int wmain(int argc, wchar_t** argv) {
    using namespace velmira;
    TStandardOutput outText(GetStdHandle(STD_OUTPUT_HANDLE)), errText(GetStdHandle(STD_ERROR_HANDLE));
    std::ostream out(&outText), err(&errText);
    err.setf(std::ios::unitbuf);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Utf8FromWide(argv[i]));
    int code;
    try {
        TCliPlugins plugins;
        TConsole console;
        DWORD mode = 0;
        console.Terminal = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
        console.Stop = &gStop;
        SetPluginStop(&gStop);  // a plug-in's decode hears of Ctrl+C too
        console.CatchStop = [] { SetConsoleCtrlHandler(OnControl, TRUE); };
        code = RunCli(args, out, err, TReading::Auto, plugins.Source(), console);
    } catch (const Exception& e) {
        // The search itself failed (a plug-in's registration raised, say): say so and stop.
        err << e.Message() << "\n";
        code = 1;
    }
    out.flush();
    return code;
}
