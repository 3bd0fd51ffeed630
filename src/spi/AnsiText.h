// Texts that plug-ins hand over, in the system's ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace velmira {

// The ANSI text as UTF-8; bytes that do not form a character become U+FFFD.
std::string Utf8FromAnsi(std::string_view text);

// UTF-8 text in the ANSI code page; a character without a form there becomes the system's
// default character.
std::string AnsiFromUtf8(std::string_view text);

// A file name (UTF-8) as a plug-in can take it: in the ANSI code page; when some character has
// no form there, the name's short (8.3) form; empty when that has none either.
std::string AnsiFileName(const std::string& fileName);

}  // namespace velmira
