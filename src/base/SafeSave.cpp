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
    safe_save_detail::SaveFileSafely(fileName, write, {});
}

namespace {

// message with every mention of from replaced by to.
std::string Renamed(std::string message, const std::string& from, const std::string& to) {
    if (from == to) return message;
    for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
        message.replace(at, from.size(), to);
    return message;
}

}  // namespace

void safe_save_detail::SaveFileSafely(const std::string& fileName, const std::function<void(TStream&)>& write,
                                      const TFinishSteps& steps) {
    // Every message names fileName, the name the user chose, never the temporary file nor the
    // file a link leads to.
    const std::string target = SaveTargetOf(fileName);
    std::unique_ptr<TFileStream> stream;
    for (int attempt = 1; !stream; ++attempt) {
        const std::string candidate = TemporaryNameFor(target);
        try {
            stream = std::make_unique<TFileStream>(candidate, fmCreateNew);
        } catch (const EFCreateError& e) {
            if (attempt < kNameAttempts && FileExists(candidate)) continue;
            throw EFCreateError(Renamed(e.Message(), candidate, fileName));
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
        KeepPermissions(target, temporary);
        // The data is on the disk before the file takes the old one's place: a power cut after
        // the replacement must not find a file whose data was still on its way.
        std::string reason = steps.Flush(*stream);
        if (reason.empty()) reason = steps.Close(*stream);
        if (!reason.empty()) throw EWriteError("Cannot write file \"%s\". %s", {fileName, reason});
        stream.reset();
        try {
            ReplaceFileWith(temporary, target);
        } catch (const EFCreateError& e) {
            throw EFCreateError(Renamed(e.Message(), target, fileName));
        }
    } catch (...) {
        stream.reset();
        RemoveFileQuietly(temporary);
        throw;
    }
}

}  // namespace velmira
