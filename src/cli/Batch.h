// Many pictures at once: the mosaics of a list of pictures and folders into one folder, made by a
// few workers in parallel, with progress, going on past failures.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Cli.h"
#include "base/SysUtils.h"

namespace velmira {

struct TBatchJob {
    std::vector<std::string> Inputs;  // pictures and folders
    std::string OutDir;
    std::string Extension;  // of the outputs, with its dot: ".bmp", ".png", ".jpg"
    bool Overwrite = false;
    bool Quiet = false;
    int Workers = 1;
    // For a folder's file whose first bytes show no format this build reads itself: whether a
    // plug-in takes it for a picture. Empty: no plug-in does.
    std::function<bool(const std::string& fileName)> IsPicture;
    // Runs work, a worker's whole share of the run, as worker number `worker` (0 to Workers - 1,
    // 0 on the calling thread). Empty: work runs as it is.
    std::function<void(int worker, const std::function<void()>& work)> AsWorker;
};

// Makes the mosaic of picture in into out, raising on any failure; checks stop while it writes.
using TMakeMosaic = std::function<void(const std::string& in, const std::string& out, TStopFlag stop)>;

// Runs the job. Returns 0 when every picture was made or skipped, 1 when any failed or when the
// inputs held no picture, 130 when a stop was asked for before every picture was finished.
int RunBatch(const TBatchJob& job, const TMakeMosaic& make, std::ostream& out, std::ostream& err,
             const TConsole& console);

// The worker count by default: one a processor, at most 2 in a 32-bit program, whose address space
// holds only a few whole pictures.
int DefaultWorkers();
// The most workers a program takes: 2 in a 32-bit program, else no cap of its own.
int DefaultWorkerCap();

}  // namespace velmira
