/*
 * Carries text between the program's UTF-8 and the wide strings of Win32, and words system error
 * codes for messages.
 */
#include <windows.h>

#include "SysUtils.h"
#include "WinText.h"

namespace velmira {

std::wstring WideFromUtf8(std::string_view text) {
    std::u16string u = Utf8ToUtf16(text);
    // wchar_t has 16 bits on Windows, so each unit is copied unchanged.
    return std::wstring(u.begin(), u.end());
}

std::string Utf8FromWide(std::wstring_view text) {
    return Utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

std::string ErrorText(unsigned long code, std::string_view fileName) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer; LocalFree
    // must release it.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "Error " + std::to_string(code);
    return FillSystemMessageInserts(Utf8FromWide(text), fileName);
}

// Call this straight after the failure, since later system calls may overwrite the thread's error
// code.
std::string LastErrorText(std::string_view fileName) { return ErrorText(GetLastError(), fileName); }

}  // namespace velmira
