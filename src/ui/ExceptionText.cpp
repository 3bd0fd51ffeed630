#include "ExceptionText.h"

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

}  // namespace velmira
