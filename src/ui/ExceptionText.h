// The text of the application's exception display.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmira {

// The message as the exception display shows it: with "." appended when the message is not
// empty and its last character has a greater code than "." (a multi-byte character counts as
// one character).
std::string ExceptionDisplayText(std::string_view message);

// The message of any exception: an Exception's own, "Out of memory" for std::bad_alloc (the
// language's form of EOutOfMemory), what() for the rest of std::exception.
std::string ExceptionMessage(const std::exception& e);

}  // namespace velmira
