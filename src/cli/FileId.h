// Files told apart as the system tells them: the file a name reaches, and names compared as the
// system compares them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmira {

// The file a name reaches, links followed: its volume and its number there. Two names with one
// id are one file.
struct TFileId {
    uint64_t Volume = 0;
    uint64_t Index = 0;
    bool operator==(const TFileId&) const = default;
};

struct TFileIdHash {
    size_t operator()(const TFileId& id) const {
        return std::hash<uint64_t>()(id.Index ^ (id.Volume * 0x9E3779B97F4A7C15ull));
    }
};

// The file or folder fileName (UTF-8) reaches; none when nothing is there or the system does not
// say. One look-up: a stat, or on Windows an open without access and GetFileInformationByHandle.
std::optional<TFileId> FileIdOf(const std::string& fileName);

// A file name (UTF-8) as the system compares names: case-folded where names that differ only in
// case reach one file (Windows, macOS), unchanged where they do not (Linux). Two names reach one
// file in a folder when their keys are equal.
std::string NameKey(const std::string& name);

}  // namespace velmira
