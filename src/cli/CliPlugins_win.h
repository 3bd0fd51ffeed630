// The console tool's plug-ins: one collection searched in the folders the window searches except
// the current one, the first time the run needs a plug-in, and what --plugins shows of it.
#pragma once

#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Cli.h"
#include "spi/Spis.h"

namespace velmira {

class TCliPlugins {
public:
    // Is to search the Susie viewer's folder, the program's "SusiePlugin" folder, the program's
    // folder, the system folder and the Windows folder, the first time a picture, a file of a
    // folder or --plugins needs it: a run of photos, which the tool reads itself, loads no plug-in. Never the current folder: the tool runs wherever the user stands, often in
    // a folder of downloads, and must not load libraries lying there.
    TCliPlugins();
    TCliPlugins(const TCliPlugins&) = delete;
    TCliPlugins& operator=(const TCliPlugins&) = delete;

    // Reads pictures as the window does; lists the collection and the refused files.
    TPictureSource Source();
    void List(std::ostream& out) const;
    // Whether an import filter takes the file for one of its formats, by its first bytes.
    bool IsPicture(const std::string& fileName) const;

private:
    // The collection, searched at the first call (by whichever worker comes first, the others
    // waiting); a search that raised raises again at every later call.
    const TSPIs& Searched() const;

    mutable TSPIs FSPIs;
    mutable std::once_flag FSearch;
    mutable std::exception_ptr FSearchError;
    mutable std::vector<std::pair<std::string, std::string>> FRefused;  // file, reason
};

}  // namespace velmira
