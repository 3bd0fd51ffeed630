#include <unistd.h>

#include <signal.h>
#include <iostream>

#include "Cli.h"

namespace {

std::atomic<bool> gStop{false};

// Asks a run of many pictures to stop, at every Ctrl+C: the tool ends once the pictures being made
// are abandoned and their temporary files removed, never in the middle of writing one.
void OnInterrupt(int) { gStop.store(true); }

// From then on, for good: the handler stays, and the workers' reads and writes go on through it.
void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    velmira::TConsole console;
    console.Terminal = isatty(STDOUT_FILENO) != 0;
    console.Stop = &gStop;
    console.CatchStop = CatchInterrupt;
    return velmira::RunCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr,
                           velmira::TReading::Auto, {}, console);
}
