// The console tool's text: on a console through the wide console functions, in whatever code page
// the console has, which the tool leaves as it was; in a file or a pipe as UTF-8.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "TestFiles.h"
#include "base/UniqueHandle.h"
#include "base/WinText.h"
#include "cli/ConsoleOutput_win.h"

namespace velmira {
namespace {

inline void CloseKernelHandle(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}
using TKernelHandle = TUniqueHandle<THandleTraits<HANDLE, &CloseKernelHandle>>;

std::string ToolPath() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return Utf8FromWide(path.substr(0, path.find_last_of(L'\\'))) + "\\..\\src\\cli\\velmira-cli.exe";
}

// Runs the console tool with its error output (and its output) on handle; returns its exit code.
DWORD RunToolWithOutputOn(const std::vector<std::string>& args, HANDLE handle) {
    std::wstring line = L"\"" + WideFromUtf8(ToolPath()) + L"\"";
    for (const std::string& arg : args) line += L" \"" + WideFromUtf8(arg) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = handle;
    startup.hStdError = handle;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << ToolPath() << ": " << LastErrorText();
        return ~0u;
    }
    const TKernelHandle thread(process.hThread), child(process.hProcess);
    EXPECT_EQ(WaitForSingleObject(child.Get(), 120000), WAIT_OBJECT_0);
    DWORD code = ~0u;
    GetExitCodeProcess(child.Get(), &code);
    return code;
}

// Gives this process a console of its own when it has none that answers (under Wine a process
// started with its output redirected is attached to one that does not). The standard handles
// stay where they were, so the test's own output goes on to its file or pipe.
bool EnsureConsole() {
    if (GetConsoleOutputCP() != 0) return true;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
                 err = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    const bool made = AllocConsole();
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    return made && GetConsoleOutputCP() != 0;
}

// A name the console's code page 437 cannot show.
const std::string kName = "\xE6\x9C\xAA\xE7\x9F\xA5.bmp";  // 未知.bmp

TEST(CliConsole, TheToolWritesToAConsoleInWideTextAndLeavesItsCodePage) {
    ASSERT_TRUE(EnsureConsole()) << "this process has no console and cannot make one: " << LastErrorText();
    const UINT before = GetConsoleOutputCP();
    ASSERT_TRUE(SetConsoleOutputCP(437));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const TKernelHandle screen(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                         &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr));
    ASSERT_NE(screen.Get(), INVALID_HANDLE_VALUE) << LastErrorText();
    test::ScratchDir dir;
    const std::string missing = dir.File(kName);
    EXPECT_EQ(RunToolWithOutputOn({missing, dir.File("out.bmp")}, screen.Get()), 1u);
    const UINT after = GetConsoleOutputCP();
    SetConsoleOutputCP(before);
    EXPECT_EQ(after, 437u) << "the console's code page is the user's";

    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen.Get(), &info));
    std::wstring shown(static_cast<size_t>(info.dwSize.X) * 4, L'\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen.Get(), shown.data(), static_cast<DWORD>(shown.size()), {0, 0}, &read));
    shown.resize(read);
    EXPECT_NE(shown.find(L"Cannot open file"), std::wstring::npos) << Utf8FromWide(shown);
    EXPECT_NE(shown.find(WideFromUtf8(kName)), std::wstring::npos) << "the name, whole: " << Utf8FromWide(shown);
}

TEST(CliConsole, TheToolWritesUtf8ToAFile) {
    test::ScratchDir dir;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::string missing = dir.File(kName);
    {
        const TKernelHandle file(CreateFileW(WideFromUtf8(dir.File("err.txt")).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(file.Get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(RunToolWithOutputOn({missing, dir.File("out.bmp")}, file.Get()), 1u);
    }
    const std::vector<uint8_t> bytes = test::ReadAll(dir.File("err.txt"));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind("Cannot open file \"" + missing + "\". ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}

// The output buffer itself: a character cut between two flushes reaches a console whole.
TEST(CliConsole, ACharacterSplitAcrossFlushesReachesTheConsoleWhole) {
    ASSERT_TRUE(EnsureConsole()) << "this process has no console and cannot make one: " << LastErrorText();
    const TKernelHandle screen(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                         nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr));
    ASSERT_NE(screen.Get(), INVALID_HANDLE_VALUE) << LastErrorText();
    {
        TStandardOutput buffer(screen.Get());
        EXPECT_TRUE(buffer.IsConsole());
        std::ostream out(&buffer);
        out << "a" << kName.substr(0, 1);
        out.flush();
        out << kName.substr(1, 2);
        out.flush();
        out << kName.substr(3);
        out.flush();
    }
    std::wstring shown(64, L'\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen.Get(), shown.data(), static_cast<DWORD>(shown.size()), {0, 0}, &read));
    shown.resize(read);
    EXPECT_EQ(shown.rfind(L"a" + WideFromUtf8(kName), 0), 0u) << Utf8FromWide(shown);
}

}  // namespace
}  // namespace velmira
