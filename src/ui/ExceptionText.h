// The text of the application's exception display.
#pragma once

#include <string>
#include <string_view>

namespace velmira {

// The message as the exception display shows it: with "." appended when the message is not
// empty and its last character has a greater code than "." (a multi-byte character counts as
// one character).
std::string ExceptionDisplayText(std::string_view message);

}  // namespace velmira
