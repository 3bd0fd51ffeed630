/*
 * Builds new strings from format texts, system messages, file names and UTF-8 or UTF-16 text. Each
 * function works on its arguments alone and shares no state, so no order of calls is needed. The
 * formatting constructor of Exception passes through Format, and SameTextAscii through
 * AsciiUpperCase. The two UTF converters replace bad input instead of raising, so they can serve
 * while an error message is being put together.
 */
#include "SysUtils.h"

#include <cstdint>

namespace velmira {

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            char conversion = format[i + 1];
            if (conversion == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (conversion == 's' || conversion == 'd') {
                // Both conversions insert the argument as text, so callers turn numbers into text
                // first. A conversion without an argument leaves nothing ("%s: %s" with only "a"
                // gives "a: "), and surplus arguments are ignored.
                if (next != args.end()) out += *next++;
                ++i;
                continue;
            }
        }
        // Also reached by a "%" at the very end or before another character, which stays as it is.
        out += c;
    }
    return out;
}

Exception::Exception(std::string_view format, std::initializer_list<std::string_view> args)
    : FMessage(Format(format, args)) {}

std::string FillSystemMessageInserts(std::string_view text, std::string_view name) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size() || !isDigit(text[i + 1]) || text[i + 1] == '0') {
            out += text[i];
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && isDigit(text[end])) ++end;
        // The whole run of digits is compared, so "%10" is not mistaken for "%1".
        const bool first = text.substr(i + 1, end - i - 1) == "1";
        // A printf-style format may follow between exclamation marks: %1!s!
        if (end < text.size() && text[end] == '!') {
            const size_t close = text.find('!', end + 1);
            if (close != std::string_view::npos) end = close + 1;
        }
        if (first && !name.empty()) {
            out += name;
        } else {
            // Dropped: no space left doubled, or before the punctuation that followed it.
            const char next = end < text.size() ? text[end] : '\0';
            // With an empty name, "Cannot open %1." becomes "Cannot open." and "%1 is bad" becomes
            // "is bad".
            if (out.empty() && next == ' ')
                ++end;
            else if (!out.empty() && out.back() == ' ' && (next == ' ' || next == '.' || next == ',' || next == '\0'))
                out.pop_back();
        }
        // The loop's own increment then lands on end, the first character not yet dealt with.
        i = end - 1;
    }
    return out;
}

std::string ExtractFileExt(std::string_view fileName) {
    size_t dot = fileName.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    // The last dot belongs to a folder here, as in "a.b/c", so the file itself has no extension.
    if (fileName.find_first_of("\\:/", dot + 1) != std::string_view::npos) return {};
    return std::string(fileName.substr(dot));
}

std::string AsciiUpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    // Folding never changes the length, so texts of different sizes are told apart without making
    // copies.
    return a.size() == b.size() && AsciiUpperCase(a) == AsciiUpperCase(b);
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for the whole result: no sequence gives more UTF-16 units than it has bytes.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint32_t c = s[i];
        int extra = 0;
        // The smallest code point that needs this many bytes; a lower result is an overlong form,
        // such as C0 80 for zero, and is refused below.
        uint32_t min = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F, extra = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F, extra = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07, extra = 3, min = 0x10000;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
            // Only the lead byte is consumed, so the bytes after it are read afresh: E2 82 41
            // gives two U+FFFD and then "A", which is not swallowed.
            ++i;
            continue;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner; the unit after it is still read on its own.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // U+1F600 comes out as F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace velmira
