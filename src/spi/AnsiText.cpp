#include "AnsiText.h"

#include <windows.h>

#include "base/WinText.h"

namespace velmira {

std::string Utf8FromAnsi(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (wide <= 0) return {};
    std::wstring buffer(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, buffer.data(), wide);
    return Utf8FromWide(buffer);
}

}  // namespace velmira
