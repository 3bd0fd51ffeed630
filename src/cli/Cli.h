// The console tool: the mosaic of a picture file, or the picture itself, as a 24-bit bitmap file or
// an 8-bit RGB PNG file.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/SysUtils.h"

namespace velmira {

// Runs the tool with its arguments (without the program name). Returns the exit code: 0 on
// success, 1 on any failure (its message on err), 2 for a wrong command line.
//
// The mosaic of an uncompressed bitmap file is made from the few pixels it needs, read straight
// from the file; any other input is read whole first. TReading::Whole reads every input whole,
// as the window does, to check the two against each other.
enum class TReading { Auto, Whole };

class TBitmap;

// What the tool reads pictures with besides its own bitmap reader.
struct TPictureSource {
    // Reads a picture file into bitmap; raises when nothing reads it. Empty: bitmap files only.
    std::function<void(TBitmap& bitmap, const std::string& fileName)> Load;
    // Writes what --plugins shows: every plug-in found, and every file refused. Empty: none.
    std::function<void(std::ostream& out)> ListPlugins;
    // Whether an import filter takes the file for one of its formats by its first bytes, for a
    // folder's files whose first bytes show no format the tool knows. Empty: none does.
    std::function<bool(const std::string& fileName)> IsPicture;
    // Runs work as worker number `worker` of a run of many pictures, so that its plug-in calls go
    // to helper processes of its own. Empty: work runs as it is.
    std::function<void(int worker, const std::function<void()>& work)> AsWorker;
};

// What a run of many pictures needs of the console; a program's entry point fills it, tests
// leave it empty or set it themselves.
struct TConsole {
    bool Terminal = false;       // out is a terminal (a console): progress is rewritten in place
    TStopFlag Stop = nullptr;    // set once the user asks to stop
    std::function<void()> CatchStop;  // from then on Ctrl+C sets *Stop instead of ending the tool
};

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           TReading reading = TReading::Auto, const TPictureSource& source = {}, const TConsole& console = {});

// Whether the tool makes the mosaic of this file from the pixels it needs, without reading the
// whole picture.
bool ReadsPixelsDirectly(const std::string& fileName);

}  // namespace velmira
