/*
 * Converts text between UTF-8 and the ANSI code page by way of UTF-16, the form the Windows calls
 * convert from and to. Each Windows call runs twice, first for the size and then to fill the
 * buffer. AnsiFileName accepts only exact results, since a substituted character would name a
 * different file.
 */
#include "AnsiText.h"

#include <windows.h>

#include <optional>

#include "base/WinText.h"

namespace velmira {

std::string Utf8FromAnsi(std::string_view text) {
    // MultiByteToWideChar fails on a length of 0, so empty text returns early.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (wide <= 0) return {};
    std::wstring buffer(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, buffer.data(), wide);
    return Utf8FromWide(buffer);
}

std::string AnsiFromUtf8(std::string_view text) {
    const std::wstring wide = WideFromUtf8(text);
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string buffer(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), size, buffer.data(), bytes, nullptr, nullptr);
    return buffer;
}

namespace {

// The text in the ANSI code page, or nothing when some character has no exact form there.
std::optional<std::string> ExactAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    BOOL lossy = FALSE;
    // Without this flag a look-alike letter could stand in for the real one and leave lossy unset.
    const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), size, nullptr, 0, nullptr, &lossy);
    if (bytes <= 0 || lossy) return std::nullopt;
    std::string buffer(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), size, buffer.data(), bytes, nullptr, &lossy);
    if (lossy) return std::nullopt;
    return buffer;
}

}  // namespace

std::string AnsiFileName(const std::string& fileName) {
    const std::wstring wide = WideFromUtf8(fileName);
    if (std::optional<std::string> ansi = ExactAnsi(wide)) return *ansi;
    // This length counts the terminating null; it is 0 when, for instance, the file does not
    // exist.
    const DWORD length = GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (length == 0) return {};
    std::wstring shortName(length, L'\0');
    const DWORD written = GetShortPathNameW(wide.c_str(), shortName.data(), length);
    // On success written leaves out the null: 12 for a length of 13. A value of length or more
    // means the name no longer fits.
    if (written == 0 || written >= length) return {};
    shortName.resize(written);
    return ExactAnsi(shortName).value_or(std::string());
}

}  // namespace velmira
