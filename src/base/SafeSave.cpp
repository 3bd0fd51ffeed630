#include "SafeSave.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace velmira {

namespace {

constexpr int kNameAttempts = 64;  // candidates tried when the temporary names are taken
constexpr size_t kLongestToken = 12;

// Characters of a name as the wide file functions count them: UTF-16 code units.
size_t WideLength(std::string_view text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        units += c >= 0xF0 ? 2 : 1;        // a lead of four bytes is a surrogate pair
    }
    return units;
}

// A fresh token of letters and digits, different on every call of every process.
std::string Token(size_t length) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (counter++ * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31, x *= 0xBF58476D1CE4E5B9ull, x ^= x >> 29;
    constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string token;
    for (size_t i = 0; i < length; ++i, x /= 36) token += kDigits[x % 36];
    return token;
}

}  // namespace

std::string TemporaryNameFor(const std::string& fileName) {
    // In the same folder, so that the replacement is a rename; never longer than the chosen name,
    // so that the path fits wherever the chosen one does (the whole path and its last part).
    const size_t nameStart = fileName.find_last_of("\\/:") + 1;  // 0 when there is no folder
    const size_t length = std::min(std::max<size_t>(WideLength(fileName.substr(nameStart)), 1), kLongestToken);
    std::string name;
    do name = length > 1 ? "~" + Token(length - 1) : Token(1);
    while (SameTextAscii(name, std::string_view(fileName).substr(nameStart)));
    return fileName.substr(0, nameStart) + name;
}

void SaveFileSafely(const std::string& fileName, const std::function<void(TStream&)>& write) {
    std::unique_ptr<TFileStream> stream;
    for (int attempt = 1; !stream; ++attempt) {
        const std::string candidate = TemporaryNameFor(fileName);
        try {
            stream = std::make_unique<TFileStream>(candidate, fmCreateNew);
        } catch (const EFCreateError& e) {
            if (attempt < kNameAttempts && FileExists(candidate)) continue;
            // The user chose fileName: the message names it, with the system's reason.
            std::string message = e.Message();
            for (size_t at = message.find(candidate); at != std::string::npos;
                 at = message.find(candidate, at + fileName.size()))
                message.replace(at, candidate.size(), fileName);
            throw EFCreateError(message);
        }
    }
    const std::string temporary = stream->FileName();
    try {
        try {
            write(*stream);
        } catch (const EWriteError&) {
            if (stream->WriteErrorText().empty()) throw;
            throw EWriteError("Cannot write file \"%s\". %s", {fileName, stream->WriteErrorText()});
        }
        stream.reset();
        ReplaceFileWith(temporary, fileName);
    } catch (...) {
        stream.reset();
        RemoveFileQuietly(temporary);
        throw;
    }
}

}  // namespace velmira
