/*
 * Collects stream text in one string and hands it on only when the stream is flushed or the buffer
 * is destroyed. Both ways in append to the same pending string, and sync empties it along one of
 * two paths chosen once at construction: converted to UTF-16 for a console, or byte for byte for a
 * file or pipe. On the console path a character still lacking bytes stays at the front of the
 * pending string, so later text completes it.
 */
#include "ConsoleOutput_win.h"

#include <algorithm>

#include "base/WinText.h"

namespace velmira {

namespace {

// The length of the longest start of text that ends on a whole UTF-8 character.
size_t WholeCharacters(const std::string& text) {
    // For "a" followed by E2 82, the lead byte E2 announces three bytes and only two are there, so
    // the result is 1 and both bytes wait.
    size_t end = text.size();
    // Step back over at most three continuation bytes to the lead byte of the last character.
    size_t lead = end;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return end;
    const unsigned char c = static_cast<unsigned char>(text[lead - 1]);
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return end - (lead - 1) < length ? lead - 1 : end;
}

}  // namespace

TStandardOutput::TStandardOutput(HANDLE handle) : FHandle(handle), FConsole(false) {
    DWORD mode;
    // GetConsoleMode succeeds only for a console handle, so a redirected handle takes the byte
    // path; the mode itself is not used.
    FConsole = handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

TStandardOutput::~TStandardOutput() { sync(); }

// No put area is ever set, so each character written singly arrives here.
TStandardOutput::int_type TStandardOutput::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) FPending += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
}

std::streamsize TStandardOutput::xsputn(const char* text, std::streamsize count) {
    FPending.append(text, static_cast<size_t>(count));
    return count;
}

int TStandardOutput::sync() {
    if (FPending.empty() || !FHandle || FHandle == INVALID_HANDLE_VALUE) return 0;
    if (FConsole) {
        const size_t whole = WholeCharacters(FPending);
        const std::wstring wide = WideFromUtf8(std::string_view(FPending).substr(0, whole));
        // Removed before writing, so text that fails to write is not sent again by the next flush.
        FPending.erase(0, whole);
        for (size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(FHandle, wide.data() + done, chunk, &written, nullptr) || written == 0) return -1;
            done += written;
        }
        return 0;
    }
    const std::string bytes = std::move(FPending);
    FPending.clear();
    for (size_t done = 0; done < bytes.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(FHandle, bytes.data() + done, chunk, &written, nullptr) || written == 0) return -1;
        done += written;
    }
    return 0;
}

}  // namespace velmira
