#include <windows.h>

#include <iostream>

#include "Cli.h"
#include "base/WinText.h"

// Wide arguments, so that any file name reaches the tool intact; output is UTF-8.
int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(velmira::Utf8FromWide(argv[i]));
    return velmira::RunCli(args, std::cout, std::cerr);
}
