// The console tool: the mosaic of a picture file, or the picture itself, as a 24-bit bitmap file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmira {

// Runs the tool with its arguments (without the program name). Returns the exit code: 0 on
// success, 1 on any failure (its message on err), 2 for a wrong command line.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmira
