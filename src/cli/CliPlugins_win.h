// The console tool's plug-ins: one collection searched, at start, in the folders the window
// searches except the current one, and what --plugins shows of it.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Cli.h"
#include "spi/Spis.h"

namespace velmira {

class TCliPlugins {
public:
    // Searches the Susie viewer's folder, the program's "SusiePlugin" folder, the program's
    // folder, the system folder and the Windows folder. Never the current folder: the tool runs
    // wherever the user stands, often in a folder of downloads, and must not load libraries
    // lying there.
    TCliPlugins();
    TCliPlugins(const TCliPlugins&) = delete;
    TCliPlugins& operator=(const TCliPlugins&) = delete;

    // Reads pictures as the window does; lists the collection and the refused files.
    TPictureSource Source();
    void List(std::ostream& out) const;
    // Whether an import filter takes the file for one of its formats, by its first bytes.
    bool IsPicture(const std::string& fileName) const;

private:
    TSPIs FSPIs;
    std::vector<std::pair<std::string, std::string>> FRefused;  // file, reason
};

}  // namespace velmira
