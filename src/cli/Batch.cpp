#include "Batch.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "FileId.h"
#include "base/SysUtils.h"
#include "imagefile/PhotoSource.h"

namespace velmira {

namespace {

namespace fs = std::filesystem;

// Names are UTF-8 text in the program; paths take them as such on every system.
fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string Utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

struct TTask {
    std::string In;     // as the user named it, or its folder's name and its own
    std::string Shown;  // the name progress shows: the file's own name
    std::string Out;
    std::string Failure;  // why the file could not be opened when it was looked at, if it could not
};

class TBatch {
public:
    TBatch(const TBatchJob& job, const TMakeMosaic& make, std::ostream& out, std::ostream& err,
           const TConsole& console)
        : FJob(job), FMake(make), FOut(out), FErr(err), FConsole(console) {}

    int Run();

private:
    void Collect();
    bool NamedLikeAnOutput(const std::string& name) const;
    void NameOutputs();
    void Work();
    void Make(const TTask& task);
    bool Stopped() const { return FConsole.Stop && FConsole.Stop->load(); }
    enum class TOutcome { Made, Skipped, Failed };
    // One picture finished: counts it and says so; detail is the reason of a skip or failure.
    void Finished(const TTask& task, TOutcome outcome, const std::string& detail);
    void ClearStatus();

    const TBatchJob& FJob;
    const TMakeMosaic& FMake;
    std::ostream& FOut;
    std::ostream& FErr;
    const TConsole& FConsole;
    std::vector<TTask> FTasks;
    std::unordered_set<TFileId, TFileIdHash> FInputIds;  // every picture's file, to keep outputs off them
    // The files named on the command line that were passed over as mosaics of the output folder:
    // skipped as any output that exists, never written over.
    std::unordered_set<TFileId, TFileIdHash> FNamedMosaics;
    int FPassedOver = 0;
    int FOutputsPassedOver = 0;  // mosaics in the output folder, not taken as inputs
    int FInputFailures = 0;  // inputs that are not there

    std::mutex FLock;  // guards everything below and the two streams
    size_t FNext = 0;
    int FMade = 0, FFailed = 0, FSkipped = 0, FDone = 0;
    size_t FStatusWidth = 0;  // of the status line shown on a terminal; 0 when none is
};

// NAME-mosaic.EXT or NAME-mosaic-N.EXT, EXT this run's extension: a name this run gives its outputs.
bool TBatch::NamedLikeAnOutput(const std::string& name) const {
    const std::string key = NameKey(name), extension = NameKey(FJob.Extension), mosaic = NameKey("-mosaic");
    if (key.size() < extension.size() || key.compare(key.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    std::string_view rest(key.data(), key.size() - extension.size());
    const size_t digits = rest.size() - (rest.find_last_not_of("0123456789") + 1);
    if (digits > 0 && digits < rest.size() && rest[rest.size() - digits - 1] == '-' && rest[rest.size() - digits] != '0')
        rest.remove_suffix(digits + 1);
    return rest.size() >= mosaic.size() && rest.substr(rest.size() - mosaic.size()) == mosaic;
}

// The pictures of the inputs, in their order. The output folder's files named as this run names
// its outputs are not taken, even when it is one of the inputs: they are the mosaics this run
// writes or an earlier one wrote, and a mosaic of a mosaic is never made.
void TBatch::Collect() {
    const std::optional<TFileId> outDir = FileIdOf(FJob.OutDir);
    const auto inOutDir = [&](const fs::path& folder) {
        return outDir && FileIdOf(folder.empty() ? std::string(".") : Utf8Of(folder)) == outDir;
    };
    for (const std::string& input : FJob.Inputs) {
        std::error_code error;
        const fs::path path = PathOf(input);
        if (fs::is_directory(path, error)) {
            const bool outputFolder = inOutDir(path);
            std::vector<fs::path> files;
            for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
                if (std::error_code e; entry.is_regular_file(e)) files.push_back(entry.path());
            if (error) {
                FErr << Format("%s: the folder cannot be read: %s", {input, error.message()}) << "\n";
                ++FInputFailures;
                continue;
            }
            std::sort(files.begin(), files.end(),
                      [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
            for (const fs::path& file : files) {
                if (outputFolder && NamedLikeAnOutput(Utf8Of(file.filename()))) {
                    ++FOutputsPassedOver;
                    continue;
                }
                const std::string name = Utf8Of(file);
                // A file that cannot be opened fails with the system's reason, as it does when named.
                TPhotoFormat format = TPhotoFormat::Unknown;
                try {
                    format = SniffPhotoFile(name);
                } catch (const Exception& e) {
                    FTasks.push_back({name, Utf8Of(file.filename()), {}, e.Message()});
                    continue;
                }
                bool picture = ReadsPhotoFormat(format);
                // The plug-ins are asked about the rest; a search of them that failed fails each such file.
                try {
                    picture = picture || (FJob.IsPicture && FJob.IsPicture(name));
                } catch (const Exception& e) {
                    FTasks.push_back({name, Utf8Of(file.filename()), {}, e.Message()});
                    continue;
                } catch (const std::bad_alloc&) {
                    FTasks.push_back({name, Utf8Of(file.filename()), {}, "Out of memory"});
                    continue;
                }
                if (!picture) {
                    ++FPassedOver;
                    continue;
                }
                FTasks.push_back({name, Utf8Of(file.filename()), {}, {}});
            }
        } else if (fs::exists(path, error)) {
            if (NamedLikeAnOutput(Utf8Of(path.filename())) && inOutDir(path.parent_path())) {
                if (const std::optional<TFileId> id = FileIdOf(input)) FNamedMosaics.insert(*id);
                ++FOutputsPassedOver;
                continue;
            }
            FTasks.push_back({input, Utf8Of(path.filename()), {}, {}});
        } else {
            FErr << Format("%s: no such file or folder", {input}) << "\n";
            ++FInputFailures;
        }
    }
    // The same file named twice is made once: each file is looked up once, by its id.
    std::vector<TTask> unique;
    for (TTask& task : FTasks) {
        const std::optional<TFileId> id = FileIdOf(task.In);
        if (id && !FInputIds.insert(*id).second) continue;
        unique.push_back(std::move(task));
    }
    FTasks = std::move(unique);
}

// NAME-mosaic.EXT, NAME the input's name without its extension; inputs that would share a name
// keep their extensions in it (a.jpg-mosaic.bmp, a.png-mosaic.bmp). Inputs whose whole names are
// one too (two folders' a.jpg) are told apart by a counter, in the inputs' order: the first keeps
// the name, the next get a.jpg-mosaic-2.bmp, a.jpg-mosaic-3.bmp and so on, each the first counter
// no earlier input took. Names are compared as the system compares them, so every input's output
// is a file of its own.
void TBatch::NameOutputs() {
    const auto stem = [](const TTask& task) { return Utf8Of(PathOf(task.Shown).stem()); };
    std::unordered_map<std::string, int> uses;
    for (const TTask& task : FTasks) ++uses[NameKey(stem(task))];
    std::unordered_set<std::string> taken;
    for (TTask& task : FTasks) {
        const std::string base = (uses[NameKey(stem(task))] > 1 ? task.Shown : stem(task)) + "-mosaic";
        std::string name = base + FJob.Extension;
        for (int counter = 2; !taken.insert(NameKey(name)).second; ++counter)
            name = base + "-" + std::to_string(counter) + FJob.Extension;
        task.Out = Utf8Of(PathOf(FJob.OutDir) / PathOf(name));
    }
}

// The status line is overwritten with spaces, not a terminal's escape codes, which a Windows
// console shows only when asked to.
void TBatch::ClearStatus() {
    if (FStatusWidth > 0) FOut << "\r" << std::string(FStatusWidth, ' ') << "\r" << std::flush;
    FStatusWidth = 0;
}

void TBatch::Finished(const TTask& task, TOutcome outcome, const std::string& detail) {
    std::lock_guard<std::mutex> hold(FLock);
    ++FDone;
    switch (outcome) {
        case TOutcome::Made: ++FMade; break;
        case TOutcome::Skipped: ++FSkipped; break;
        case TOutcome::Failed:
            ++FFailed;
            ClearStatus();
            // A reader's message names the file itself; others get it in front.
            if (detail.find(task.In) == std::string::npos) FErr << task.In << ": ";
            FErr << detail << "\n" << std::flush;
            break;
    }
    if (FJob.Quiet) return;
    const std::string count = std::to_string(FDone) + "/" + std::to_string(FTasks.size());
    if (FConsole.Terminal) {
        const std::string status = count + " done, " + std::to_string(FFailed) + " failed, " +
                                   std::to_string(FSkipped) + " skipped: " + task.Shown;
        FOut << "\r" << status;
        if (status.size() < FStatusWidth) FOut << std::string(FStatusWidth - status.size(), ' ');
        FOut << std::flush;
        FStatusWidth = std::max(FStatusWidth, status.size());
        return;
    }
    FOut << count << " " << task.In << ": ";
    switch (outcome) {
        case TOutcome::Made: FOut << "made " << task.Out; break;
        case TOutcome::Skipped: FOut << "skipped, " << detail; break;
        case TOutcome::Failed: FOut << "failed"; break;
    }
    FOut << "\n" << std::flush;
}

void TBatch::Make(const TTask& task) {
    if (const std::optional<TFileId> out = FileIdOf(task.Out)) {
        const bool input = FInputIds.count(*out) > 0;
        if (!input && !FJob.Overwrite) {
            Finished(task, TOutcome::Skipped, task.Out + " exists (--overwrite replaces it)");
            return;
        }
        if (input || FNamedMosaics.count(*out) > 0) {
            Finished(task, TOutcome::Failed, Format("the output %s is one of the inputs; it is left as it is", {task.Out}));
            return;
        }
    }
    if (!task.Failure.empty()) {
        Finished(task, TOutcome::Failed, task.Failure);
        return;
    }
    try {
        FMake(task.In, task.Out, FConsole.Stop);
    } catch (const EAbort&) {
        return;  // abandoned: neither made nor failed
    } catch (const Exception& e) {
        Finished(task, TOutcome::Failed, e.Message());
        return;
    } catch (const std::bad_alloc&) {
        Finished(task, TOutcome::Failed, "Out of memory");
        return;
    }
    Finished(task, TOutcome::Made, "");
}

void TBatch::Work() {
    for (;;) {
        size_t index;
        {
            std::lock_guard<std::mutex> hold(FLock);
            if (FNext >= FTasks.size() || Stopped()) return;
            index = FNext++;
        }
        Make(FTasks[index]);
    }
}

int TBatch::Run() {
    Collect();
    NameOutputs();
    if (!FTasks.empty()) {
        std::error_code error;
        fs::create_directories(PathOf(FJob.OutDir), error);
        if (error) {
            FErr << Format("The output folder %s cannot be made: %s", {FJob.OutDir, error.message()}) << "\n";
            return 1;
        }
    }
    if (FConsole.CatchStop) FConsole.CatchStop();
    const int workers = std::clamp<int>(FJob.Workers, 1, static_cast<int>(std::max<size_t>(FTasks.size(), 1)));
    {
        const auto work = [this](int worker) {
            if (FJob.AsWorker)
                FJob.AsWorker(worker, [this] { Work(); });
            else
                Work();
        };
        std::vector<std::thread> threads;
        for (int i = 1; i < workers; ++i) threads.emplace_back(work, i);
        work(0);
        for (std::thread& thread : threads) thread.join();
    }
    std::lock_guard<std::mutex> hold(FLock);
    ClearStatus();
    // A stop that came once every picture was finished left nothing undone: the run ends as any
    // other.
    if (Stopped() && static_cast<size_t>(FDone) < FTasks.size()) {
        FOut << "Stopped: " << FMade << " of " << FTasks.size() << " mosaics made, " << FFailed << " failed, "
             << FSkipped << " skipped\n";
        return 130;
    }
    FOut << FTasks.size() << (FTasks.size() == 1 ? " picture: " : " pictures: ") << FMade << " made, " << FFailed
         << " failed, " << FSkipped << " skipped";
    std::vector<std::string> passedOver;
    if (FPassedOver > 0) passedOver.push_back(std::to_string(FPassedOver) + (FPassedOver == 1 ? " other file" : " other files"));
    if (FOutputsPassedOver > 0)
        passedOver.push_back(std::to_string(FOutputsPassedOver) + (FOutputsPassedOver == 1 ? " mosaic" : " mosaics") +
                             " already in the output folder");
    if (!passedOver.empty()) {
        FOut << "; " << passedOver[0];
        if (passedOver.size() > 1) FOut << " and " << passedOver[1];
        FOut << " passed over";
    }
    FOut << "\n";
    if (FTasks.empty()) FErr << "No pictures among the inputs\n";
    return FFailed > 0 || FInputFailures > 0 || FTasks.empty() ? 1 : 0;
}

}  // namespace

int RunBatch(const TBatchJob& job, const TMakeMosaic& make, std::ostream& out, std::ostream& err,
             const TConsole& console) {
    return TBatch(job, make, out, err, console).Run();
}

int DefaultWorkerCap() { return sizeof(void*) == 4 ? 2 : 256; }

int DefaultWorkers() {
    return std::min(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), DefaultWorkerCap());
}

}  // namespace velmira
