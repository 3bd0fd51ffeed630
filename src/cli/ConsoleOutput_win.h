// The console tool's text to a standard handle, without touching the console's code page.
#pragma once

#include <windows.h>

#include <streambuf>
#include <string>

namespace velmira {

// Takes UTF-8 text. To a console it goes as UTF-16 through the console's wide functions, so
// that every character shows whatever code page the console has; anywhere else (a file, a pipe)
// it goes as the UTF-8 bytes themselves. Text is handed on at each flush; a character cut by a
// flush waits for its remaining bytes.
class TStandardOutput : public std::streambuf {
public:
    explicit TStandardOutput(HANDLE handle);
    ~TStandardOutput() override;
    TStandardOutput(const TStandardOutput&) = delete;
    TStandardOutput& operator=(const TStandardOutput&) = delete;

    bool IsConsole() const { return FConsole; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    HANDLE FHandle;
    bool FConsole;
    std::string FPending;
};

}  // namespace velmira
