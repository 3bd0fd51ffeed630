#include <windows.h>

#include <iostream>

#include "Cli.h"
#include "CliPlugins_win.h"
#include "base/WinText.h"

// Wide arguments, so that any file name reaches the tool intact; output is UTF-8.
int wmain(int argc, wchar_t** argv) {
    using namespace velmira;
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Utf8FromWide(argv[i]));
    try {
        TCliPlugins plugins;
        return RunCli(args, std::cout, std::cerr, TReading::Auto, plugins.Source());
    } catch (const Exception& e) {
        // The search itself failed (a plug-in's registration raised, say): say so and stop.
        std::cerr << e.Message() << "\n";
        return 1;
    }
}
