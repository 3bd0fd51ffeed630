// Texts that plug-ins hand over, in the system's ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace velmira {

// The ANSI text as UTF-8; bytes that do not form a character become U+FFFD.
std::string Utf8FromAnsi(std::string_view text);

}  // namespace velmira
