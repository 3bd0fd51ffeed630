// Text at the boundary with the wide Win32 functions (Windows builds only).
#pragma once

#include <string>
#include <string_view>

namespace velmira {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
// The system's message for GetLastError(), as UTF-8 without a trailing line break. fileName goes
// where the message has a place for the name of the file concerned; without it that place is
// dropped.
std::string LastErrorText(std::string_view fileName = {});
std::string ErrorText(unsigned long code, std::string_view fileName = {});

}  // namespace velmira
