// The platform side of the plug-in search: the folders searched and the files in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Spis.h"

namespace velmira::spi_detail {

// The folder a search option names, as the system gives it (no final backslash added); empty
// when the system names none. spsAppPluginDir is the program's folder and kAppPluginFolder.
std::string SearchedFolder(TSPISearchOption option);

// The names (without folder) of the files in folder, given with its final backslash, that match
// mask, in the order the system lists them; hidden files, folders and volume labels are left out.
std::vector<std::string> PluginFileNames(const std::string& folder, const std::string& mask);

// The machine value of the PE header of the file at path, read without loading it. Nothing when
// the file cannot be read or is no Windows executable; reason then says which.
std::optional<uint16_t> LibraryMachine(const std::string& path, std::string& reason);

}  // namespace velmira::spi_detail
