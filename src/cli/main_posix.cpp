#include <unistd.h>

#include <csignal>
#include <iostream>

#include "Cli.h"

namespace {

std::atomic<bool> gStop{false};

// Asks a run of many pictures to stop; a second Ctrl+C ends the tool at once.
void OnInterrupt(int) {
    gStop.store(true);
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
    velmira::TConsole console;
    console.Terminal = isatty(STDOUT_FILENO) != 0;
    console.Stop = &gStop;
    console.CatchStop = [] { std::signal(SIGINT, OnInterrupt); };
    return velmira::RunCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr,
                           velmira::TReading::Auto, {}, console);
}
