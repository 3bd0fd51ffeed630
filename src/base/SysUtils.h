// The exception family and the small text helpers shared by the whole program.
#pragma once

#include <atomic>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmira {

// Root of every error the program raises. Carries a message and nothing else.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    // Builds the message from a format text: each "%s" or "%d" takes the next argument in turn.
    Exception(std::string_view format, std::initializer_list<std::string_view> args);

    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

#define VELMIRA_EXCEPTION(Name, Base)  \
    class Name : public Base {         \
    public:                            \
        using Base::Base;              \
    }

// A picture that cannot be read.
VELMIRA_EXCEPTION(EInvalidGraphic, Exception);
// Data that its reader takes for its own format (a bitmap file by its signature, say) and still
// cannot read: cut short, malformed, or using what the reader does not support. Unlike a plain
// EInvalidGraphic it tells more than "not this format".
VELMIRA_EXCEPTION(EDamagedGraphic, EInvalidGraphic);
// A bitmap operation that cannot be carried out (impossible size, bad scan line, wrong format).
VELMIRA_EXCEPTION(EInvalidGraphicOperation, Exception);
// An index outside a list.
VELMIRA_EXCEPTION(EListError, Exception);
// Floating-point division by zero; its message is kZeroDivideMessage.
VELMIRA_EXCEPTION(EZeroDivide, Exception);
// Integer division by zero; its message is kDivByZeroMessage.
VELMIRA_EXCEPTION(EDivByZero, Exception);
// An object that cannot take the content of another.
VELMIRA_EXCEPTION(EConvertError, Exception);
// Streams and files.
VELMIRA_EXCEPTION(EStreamError, Exception);
VELMIRA_EXCEPTION(EFOpenError, EStreamError);
VELMIRA_EXCEPTION(EFCreateError, EStreamError);
VELMIRA_EXCEPTION(EReadError, EStreamError);
VELMIRA_EXCEPTION(EWriteError, EStreamError);
// Memory that cannot be had, or that a size would need beyond the program's bounds.
VELMIRA_EXCEPTION(EOutOfMemory, Exception);
// A stop the user asked for: the work under way is abandoned, which is no failure.
VELMIRA_EXCEPTION(EAbort, Exception);

#undef VELMIRA_EXCEPTION

// Set when the user asks to stop (Ctrl+C); long work reads it as it goes. Null: no stop to see.
using TStopFlag = const std::atomic<bool>*;

inline constexpr std::string_view kZeroDivideMessage = "0 による浮動小数点数除算";
inline constexpr std::string_view kDivByZeroMessage = "ゼロによる除算";
inline constexpr std::string_view kListIndexErrorFormat = "List index out of bounds (%d)";

// Replaces each "%s" or "%d" of format by the next argument; "%%" gives "%".
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

// The extension of a file name: from its last "." to the end, dot included, when no "\" and no
// ":" follows that dot; otherwise empty. "/" counts as a folder separator too, so that names
// written with forward slashes behave the same.
std::string ExtractFileExt(std::string_view fileName);

// A system message read with its inserts ignored keeps placeholders such as "%1" (or "%1!s!"):
// the first becomes name, every other one is dropped, and so is "%1" when name is empty, with
// the spaces around a dropped placeholder tidied.
std::string FillSystemMessageInserts(std::string_view text, std::string_view name);

// ASCII case folding; bytes above 127 (parts of multi-byte characters) are left alone.
std::string AsciiUpperCase(std::string_view text);
bool SameTextAscii(std::string_view a, std::string_view b);

// UTF-8 <-> UTF-16 for the boundary with wide APIs. Ill-formed input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace velmira
