// Scratch folders and small file helpers for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmira::test {

// A fresh folder under the temporary folder, removed with everything in it at the end (read-only
// files too). Names are UTF-8 text.
class ScratchDir {
public:
    ScratchDir() {
        // The time stamp sets runs apart, and the counter sets apart folders made within one clock
        // tick of the same run.
        static std::atomic<unsigned> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        FPath = std::filesystem::temp_directory_path() /
                ("velmira-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(FPath);
    }
    // Write permission is added first, because Windows does not delete a read-only file. Deletion
    // reports its errors to a code that is dropped, so a file still open elsewhere does not fail
    // the test here.
    ~ScratchDir() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(FPath, ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(FPath, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The folder, without a final separator.
    std::string Path() const { return Utf8(FPath); }
    // Only joins the names; the file is not created.
    std::string File(const std::string& name) const {
        return Path() + static_cast<char>(std::filesystem::path::preferred_separator) + name;
    }
    // Lists one level, folders included, in no fixed order, so tests should sort before comparing.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(FPath))
            names.push_back(Utf8(entry.path().filename()));
        return names;
    }

private:
    static std::string Utf8(const std::filesystem::path& path) {
        // The text is char8_t in C++20 and is copied byte by byte into a plain string.
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    }
    std::filesystem::path FPath;
};

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty vector,
// just as an empty file does.
inline std::vector<uint8_t> ReadAll(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream closes on return, so the bytes can be read back at once.
inline void WriteAll(const std::string& fileName, const std::vector<uint8_t>& bytes) {
    std::ofstream out(fileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmira::test
