#include "ExceptionText.h"

#include <new>

#include "base/SysUtils.h"

namespace velmira {

std::string ExceptionDisplayText(std::string_view message) {
    std::string text(message);
    if (text.empty()) return text;
    // The last UTF-8 character starts at the last byte that is not a continuation byte; every
    // multi-byte character has a lead byte above ".", so its code is greater than ".".
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const unsigned char lead = static_cast<unsigned char>(text[start]);
    if (lead > '.') text += '.';
    return text;
}

std::string ExceptionMessage(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "Out of memory";
    return e.what();
}

}  // namespace velmira
