// Text at the boundary with the wide Win32 functions (Windows builds only).
#pragma once

#include <string>
#include <string_view>

namespace velmira {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
// The system's message for GetLastError(), as UTF-8 without a trailing line break.
std::string LastErrorText();
std::string ErrorText(unsigned long code);

}  // namespace velmira
