#include "HelperCharges_win.h"

#include <mutex>

namespace velmira::helperhost {

namespace {

// What a plug-in's calls did to the helpers, counted by picture: any call that ended a helper (or a
// thread of the plug-in's that ended one later) counts one, and only a picture that its GetPicture
// decoded without an ending clears the count. IsSupported and GetPictureInfo, which precede every
// GetPicture, clear nothing: a plug-in that ends the helper in GetPicture every time is set aside.
struct TEndings {
    int InARow = 0;
    // Taken back by a crash charged to the plug-in outside its own call: a thread it left running
    // after its last picture ended a helper, so that picture ended it after all.
    int BeforeLastPicture = 0;
    bool PictureTakenBackable = false;
};

std::mutex gEndingsLock;  // guards gEndings
std::map<std::string, TEndings> gEndings;  // by path

}  // namespace

bool SetAside(const std::string& path) {
    const std::lock_guard<std::mutex> lock(gEndingsLock);
    const auto found = gEndings.find(path);
    return found != gEndings.end() && found->second.InARow >= kEndingsToSetAside;
}

void NotePicture(const std::string& path) {
    const std::lock_guard<std::mutex> lock(gEndingsLock);
    TEndings& endings = gEndings[path];
    endings.BeforeLastPicture = endings.InARow;
    endings.InARow = 0;
    endings.PictureTakenBackable = true;
}

void Charge(const std::string& path, bool inItsOwnCall) {
    if (path.empty()) return;
    const std::lock_guard<std::mutex> lock(gEndingsLock);
    TEndings& endings = gEndings[path];
    endings.InARow = (!inItsOwnCall && endings.PictureTakenBackable ? endings.BeforeLastPicture : endings.InARow) + 1;
    endings.PictureTakenBackable = false;
}

std::string Culprit(const std::optional<helper::TCrashReport>& report, const std::string& running,
                    const std::map<std::string, int32_t>& plugins) {
    // Without a report (a hang, an exit, an end the helper could not see coming): the plug-in
    // whose call was running, if any.
    if (!report) return running;
    // The plug-in the helper held responsible; on the call's own thread the one whose call ran
    // (the helper's number of one still loading is none of this side's yet).
    if (report->Blame == helper::TBlame::CallThread) return running;
    if (report->Blame == helper::TBlame::None) return {};
    for (const auto& [path, number] : plugins)
        if (number == report->Plugin) return path;
    return {};
}

std::string ChargedText(const std::string& culprit, const std::string& fileName) {
    if (culprit.empty()) return "charged to no plug-in";
    if (culprit == fileName) return "charged to this plug-in";
    return "charged to " + culprit;
}

}  // namespace velmira::helperhost
